// File: dump_output.cpp
//
// The messages of the output's life; see dump_output.hpp.

#include "wiki_filter_dump/dump_output.hpp"

#include "wiki_filter_dump/quoted.hpp"

namespace wiki_filter {
namespace {

// The message for `failure` of the output `name`, the system's `error` said.
bool told(WholeFailure failure, const std::string& name, SystemError error, std::string& message) {
    const std::string output = quoted(name);
    switch (failure) {
        // Success leaves message untouched, so whatever the caller's string held before the step
        // is still there.
        case WholeFailure::none:
            return true;
        // The one failure told without the system's text, since error is not consulted for a name
        // that is held.
        case WholeFailure::in_use:
            message = "cannot write " + output + ": in use by another run";
            break;
        case WholeFailure::cannot_write:
            message = "cannot write " + output + ": " + system_error_text(error);
            break;
        case WholeFailure::cannot_create:
            message = "cannot create " + output + ": " + system_error_text(error);
            break;
        case WholeFailure::cannot_move:
            message = "cannot move the complete output onto " + output + ": " + system_error_text(error);
            break;
        // Returns false like the other failures although the output already stands under its name,
        // so a false from told() does not prove that the name was left unchanged.
        case WholeFailure::folder_not_synced:
            message =
                output + " is complete and in place, but its folder could not be flushed: " + system_error_text(error);
            break;
    }
    return false;
}

}  // namespace

bool create_dump_output(DumpOutput& output, std::string& failure) {
    SystemError error = 0;
    // The step runs in a statement of its own because told() takes error by value: nested in that
    // call, the unspecified order of evaluating arguments could copy the 0 before the step stores
    // its code.
    const WholeFailure step = open_whole_output(output, error);
    return told(step, output.name, error, failure);
}

bool sync_dump_output(DumpOutput& output, std::string& failure) {
    SystemError error = 0;
    const WholeFailure step = sync_whole_output(output, error);
    return told(step, output.name, error, failure);
}

bool name_dump_output(DumpOutput& output, std::string& failure) {
    SystemError error = 0;
    const WholeFailure step = name_whole_output(output, error);
    return told(step, output.name, error, failure);
}

bool move_dump_output(DumpOutput& output, std::string& failure) {
    SystemError error = 0;
    const WholeFailure step = move_whole_output(output, error);
    return told(step, output.name, error, failure);
}

// Has no message parameter, so the text of the step that failed before it stays as told() wrote
// it.
void remove_partial_output(DumpOutput& output) {
    remove_whole_output_leftover(output);
}

}  // namespace wiki_filter
