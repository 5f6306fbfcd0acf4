#pragma once

#include "metrics/state.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vexmoor::metrics {

// Reads the state file. When there is no file at path (none yet, a dangling link, a missing
// directory on the way) the state is empty and nothing is reported. Errors: "reading state
// file {path}" over the OS error (any other failure to look the path up included), "parsing
// state file {path}" over the reader's message.
util::Result<State> load_state(const std::filesystem::path& path);

// Reads a whole state document: the object form that save_state writes, or the array form.
// Entries keep the file's order, equal ones included. The error is the reader's message with
// " at line {} column {}".
util::Result<State> parse_state_json(std::string_view bytes);

// The document that save_state writes, byte for byte.
std::string render_state_json(const State& state);

// Writes the state's document to the temporary file beside path ("json.tmp") and syncs it,
// without replacing path yet; dropping the staged file uncommitted removes it. Error:
// "writing {tmp}" over the OS error.
util::Result<util::StagedFile> stage_state(const State& state, const std::filesystem::path& path);

// Writes the state through the temporary file beside path ("json.tmp"), synced, then renamed
// over path, so path holds the old or the new document at every moment. Errors:
// "writing {tmp}" over the OS error (what was written of tmp is removed), or "renaming {tmp}
// to {path}" over the OS error (tmp stays, holding the new document). A directory that cannot
// be synced after the rename is logged at WARN, not an error (util::StagedFile::commit).
util::Result<void> save_state(const State& state, const std::filesystem::path& path);

} // namespace vexmoor::metrics
