// File: main.cpp
//
// wiki_filter: reads "wiki.txt" in the working directory and writes
// "wiki_filtered.txt" beside it. Arguments are ignored.

#include "record_filter/filter_driver.hpp"

int main() {
    return wiki_filter::run_filter();
}
