// File: main.cpp
//
// wiki_filter_dump: MediaWiki exports straight to wiki_filtered.txt.

#include "wiki_filter_dump/dump_run.hpp"

int main(int argc, char** argv) {
    return wiki_filter::run_dump_filter(argc, argv);
}
