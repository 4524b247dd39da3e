// feed.h - the writer into the monitor's FIFO. It never blocks: a line that
// cannot be written now (no reader, the pipe full) waits in a bounded
// queue and is written, in order, once the monitor reads again.
#pragma once

#include <cstddef>

// Sets the FIFO and the queue's size (in lines), and tries to open it.
void feed_init(const char *path, std::size_t queue_size);

// Writes one call line (with its line end) or queues it. A line that finds
// the queue full is dropped and counted.
void feed_write(const char *line, std::size_t len);

// Writes what waits, as much as the pipe takes. Returns the lines left.
std::size_t feed_flush();

std::size_t feed_pending();          // lines waiting
unsigned long feed_dropped();        // lines dropped since the start
void feed_close();
