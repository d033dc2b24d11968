// File: output_file.cpp
//
// The state of streamed outputs, on every platform: each output from its
// opening to its end, published by its first write (or at its end if
// nothing is written), checked at its name again at its end; see
// output_file.hpp. The system calls are the platform halves'
// (output_file_internal.hpp).

#include "text_streams/output_file.hpp"
#include "text_streams/output_file_internal.hpp"

#include <atomic>
#include <vector>

namespace wiki_filter {
namespace {

// The outputs open now: one in the program; more in tests. write_all looks
// at them only while one of them awaits its publication, which is counted
// apart, so that every later write costs one atomic load.
std::vector<OutputRecord>& open_outputs() {
    static auto* outputs = new std::vector<OutputRecord>();  // never destroyed: write_all may run at exit
    return *outputs;
}
std::atomic<int> outputs_awaiting{0};

OutputRecord* find_output(FileHandle handle) {
    for (OutputRecord& record : open_outputs()) {
        if (record.handle == handle) {
            return &record;
        }
    }
    return nullptr;
}

void settle(OutputRecord& record, Publication publication) {
    if (record.publication == Publication::awaiting) {
        outputs_awaiting.fetch_sub(1, std::memory_order_release);
    }
    record.publication = publication;
}

// Publishes `record` with its first write of `size` bytes (none at the end of
// a run that wrote nothing); see output_file.hpp.
bool publish_output(OutputRecord& record, const char* bytes, std::size_t size, SystemError& error) {
    if (!record.existing) {
        const bool published = publish_new_output(record, bytes, size, error);
        settle(record, published ? Publication::published : Publication::refused);
        return published;
    }
    bool named = false;
    if (!names_file(record.name, record.handle, named, error)) {
        error |= OUTPUT_NOT_CREATED;
    } else if (!named) {
        error = OUTPUT_MOVED_BEFORE_WRITE;
    } else if (!empty_output_file(record.handle, error)) {
        error |= OUTPUT_NOT_CREATED;
    } else {
        settle(record, Publication::published);
        return write_bytes(record.handle, bytes, size, error);
    }
    settle(record, Publication::refused);
    return false;
}

// Removes the record of `handle`, if there is one.
void forget_output(FileHandle handle) {
    OutputsLocked locked;
    std::vector<OutputRecord>& outputs = open_outputs();
    for (auto record = outputs.begin(); record != outputs.end(); ++record) {
        if (record->handle == handle) {
            settle(*record, Publication::refused);
            release_output_record(*record);
            outputs.erase(record);
            return;
        }
    }
}

}  // namespace

bool open_output_file(const char* name, PendingOutput& output, SystemError& error) {
    OutputRecord record;
    record.name = name;
    if (!open_output_record(name, record, error)) {
        return false;
    }
    output.handle = record.handle;
    output.existing = record.existing;
    OutputsLocked locked;
    open_outputs().push_back(std::move(record));
    outputs_awaiting.fetch_add(1, std::memory_order_release);
    return true;
}

void abandon_output_file(PendingOutput& output) {
    if (output.handle != INVALID_FILE_HANDLE) {
        forget_output(output.handle);
        SystemError ignored = 0;
        (void)close_file(output.handle, ignored);  // a new output goes with it
        output.handle = INVALID_FILE_HANDLE;
    }
}

bool close_output_file(FileHandle handle, SystemError& error) {
    bool settled = true;
    {
        OutputsLocked locked;
        if (OutputRecord* record = find_output(handle); record != nullptr) {
            if (record->publication == Publication::awaiting) {
                settled = publish_output(*record, nullptr, 0, error);
            } else if (record->publication == Publication::published) {
                bool named = false;
                settled = names_file(record->name, handle, named, error);
                if (settled && !named) {
                    error = OUTPUT_MOVED_AFTER_WRITE;
                    settled = false;
                }
            }
        }
    }
    forget_output(handle);
    SystemError close_error = 0;
    const bool closed = close_file(handle, close_error);
    if (settled && !closed) {
        error = close_error;
    }
    return settled && closed;
}

bool write_all(FileHandle handle, const char* bytes, std::size_t size, SystemError& error) {
    if (outputs_awaiting.load(std::memory_order_acquire) != 0) {
        OutputsLocked locked;
        if (OutputRecord* record = find_output(handle);
            record != nullptr && record->publication == Publication::awaiting) {
            return publish_output(*record, bytes, size, error);
        }
    }
    return write_bytes(handle, bytes, size, error);
}

}  // namespace wiki_filter
