#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vexmoor::reports {

// The data of the first gzip member at the start of data; whatever follows that member
// is ignored. Fails with zlib's text for a bad header, corrupt data or a wrong CRC-32 or
// length, "unexpected end of gzip data" for empty or cut-short data, and "decompressed
// attachment exceeds <max_size> bytes" as soon as the output would pass max_size.
util::Result<std::string> gunzip(std::string_view data, std::size_t max_size);

// The bytes of the first central-directory entry of the zip archive held in data.
// Only stored and deflated entries without encryption are read. Fails with libzip's
// text (its open error for empty data too), "zip attachment has no entries", or
// "decompressed attachment exceeds <max_size> bytes" as soon as the entry's bytes would
// pass max_size.
util::Result<std::string> unzip_first_entry(std::string_view data, std::size_t max_size);

} // namespace vexmoor::reports
