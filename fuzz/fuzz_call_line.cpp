// Fuzz target for the call line parser and the line reader.
//
// Input: one selector byte, then the source text.
//   bit 0 of the selector: system logger format (else kernel format)
//   bit 1 of the selector: feed the text through read_line from a memory
//         file and parse each line it gives (else parse the text as one line)

#include "check.h"
#include "ringwatch.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

static int memory_fd = -1;

// The parser written out plainly from the line format, with the scan
// "%s -> %s" done by sscanf and the decided limits applied afterwards.
static int reference_parse(const char *line, bool logger_format, std::string *caller,
                           std::string *called)
{
    const char *p = line;
    const char *prefix = "<6>isdn_net: call from ";
    if (logger_format) {
        for (int i = 0; i < 4; i++) {
            p = std::strchr(p, ' ');
            if (!p)
                return -1;
            while (*p == ' ')
                p++;
        }
        prefix = "kernel: isdn_net: call from ";
    }
    std::size_t prefix_len = std::strlen(prefix);
    if (std::strncmp(p, prefix, prefix_len) != 0)
        return -1;
    p += prefix_len;

    std::size_t n = std::strlen(p) + 1;
    std::vector<char> first(n), second(n);
    if (std::sscanf(p, "%s -> %s", first.data(), second.data()) != 2)
        return -1;
    std::string field = std::string("0") + first.data();
    std::string number = second.data();
    if (field.size() >= WORD_LEN || number.size() >= WORD_LEN)   // no room in the work buffers
        return -1;

    std::size_t c1 = field.find(',');
    if (c1 == std::string::npos)
        return -1;
    std::size_t c2 = field.find(',', c1 + 1);
    if (c2 == std::string::npos)
        return -1;
    std::string service = field.substr(c1 + 1, c2 - c1 - 1);
    if (std::strtol(service.c_str(), nullptr, 10) != 1)
        return -1;
    field.resize(c1);
    if (field.size() >= FIELD_LEN || number.size() >= FIELD_LEN)
        return -1;
    *caller = field;
    *called = number;
    return 0;
}

static void check_line(const char *line, bool logger_format)
{
    // Buffers of exactly the size passed, so that the sanitizer sees any
    // write behind them.
    std::vector<char> caller(FIELD_LEN, 'X');
    std::vector<char> called(FIELD_LEN, 'X');
    int rc = parse_call_line(line, logger_format, caller.data(), caller.size(),
                             called.data(), called.size());
    std::string want_caller, want_called;
    int want = reference_parse(line, logger_format, &want_caller, &want_called);
    CHECK(rc == 0 || rc == -1);
    CHECK(rc == want);
    if (rc != 0)
        return;

    CHECK(terminated(caller.data(), caller.size()));
    CHECK(terminated(called.data(), called.size()));
    CHECK(caller[0] == '0');
    CHECK(called[0] != '\0');
    CHECK(std::strchr(caller.data(), ',') == nullptr);
    for (const char *p = caller.data(); *p; p++)
        CHECK(!std::isspace(static_cast<unsigned char>(*p)));
    for (const char *p = called.data(); *p; p++)
        CHECK(!std::isspace(static_cast<unsigned char>(*p)));
    CHECK(want_caller == caller.data());
    CHECK(want_called == called.data());
}

// Splits the text into lines with read_line, as the daemon reads its source.
static void check_reader(const uint8_t *data, std::size_t size, bool logger_format)
{
    CHECK(ftruncate(memory_fd, 0) == 0);
    CHECK(pwrite(memory_fd, data, size, 0) == static_cast<ssize_t>(size));
    CHECK(lseek(memory_fd, 0, SEEK_SET) == 0);

    bool has_nul = std::memchr(data, '\0', size) != nullptr;
    std::string joined;
    std::vector<char> buf(LINE_LEN);
    for (;;) {
        std::memset(buf.data(), 'X', buf.size());
        int rc = read_line(memory_fd, buf.data(), buf.size());
        CHECK(rc == 0 || rc == -1);
        CHECK(terminated(buf.data(), buf.size()));
        std::size_t len = std::strlen(buf.data());
        if (!has_nul) {
            // A piece ends at its line end or when the buffer is full; only
            // the last, at the end of the input, may stop short of both.
            const char *nl = static_cast<const char *>(std::memchr(buf.data(), '\n', len));
            CHECK(!nl || nl == buf.data() + len - 1);
            if (rc == 0)
                CHECK(len > 0 && (nl || len == LINE_LEN - 1));
            else
                CHECK(!nl && len < LINE_LEN - 1);
            joined.append(buf.data(), len);
        }
        if (rc < 0)
            break;
        check_line(buf.data(), logger_format);
    }
    if (!has_nul)
        CHECK(joined.size() == size && std::memcmp(joined.data(), data, size) == 0);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memory_fd = memfd_create("fuzz_call_line", MFD_CLOEXEC);
    if (memory_fd < 0) {
        std::perror("memfd_create");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    bool logger_format = data[0] & 1;
    bool through_reader = data[0] & 2;
    data++;
    size--;

    if (through_reader) {
        check_reader(data, size, logger_format);
    } else {
        std::string line(reinterpret_cast<const char *>(data), size);
        check_line(line.c_str(), logger_format);
    }
    return 0;
}
