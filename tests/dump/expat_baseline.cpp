// The floor under wiki_filter_dump's speed guard: expat alone on the same
// export, in the same blocks and with the same namespace processing (names
// handed out as the namespace, 0x01 and the local name), with a handler that
// only counts the bytes of character data inside <text>. What wiki_filter_dump does beyond this (the
// pages, the line breaks, the clean-up, the output) is what the guard holds.
//
// Usage: expat_baseline EXPORT

#include <expat.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct Count {
    int depth_in_text = 0;
    unsigned long long bytes = 0;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char**) {
    auto& count = *static_cast<Count*>(user);
    const char* separator = std::strrchr(name, '\x01');
    if (count.depth_in_text > 0 || std::strcmp(separator != nullptr ? separator + 1 : name, "text") == 0) {
        ++count.depth_in_text;
    }
}

void XMLCALL on_end(void* user, const XML_Char*) {
    auto& count = *static_cast<Count*>(user);
    if (count.depth_in_text > 0) {
        --count.depth_in_text;
    }
}

void XMLCALL on_characters(void* user, const XML_Char*, int size) {
    auto& count = *static_cast<Count*>(user);
    if (count.depth_in_text > 0) {
        count.bytes += static_cast<unsigned>(size);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: expat_baseline EXPORT\n");
        return 2;
    }
    const int file = ::open(argv[1], O_RDONLY);
    if (file < 0) {
        std::perror(argv[1]);
        return 1;
    }
    constexpr int BLOCK = 256 * 1024;  // wiki_filter_dump's read size
    Count count;
    XML_Parser parser = XML_ParserCreateNS(nullptr, '\x01');
    XML_SetUserData(parser, &count);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_characters);
    for (;;) {
        void* room = XML_GetBuffer(parser, BLOCK);
        const ssize_t got = room != nullptr ? ::read(file, room, BLOCK) : -1;
        if (got < 0 || XML_ParseBuffer(parser, static_cast<int>(got), got == 0) != XML_STATUS_OK) {
            std::fprintf(stderr, "%s: not read\n", argv[1]);
            return 1;
        }
        if (got == 0) {
            break;
        }
    }
    XML_ParserFree(parser);
    std::printf("%llu bytes of text\n", count.bytes);
    return 0;
}
