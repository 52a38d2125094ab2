// Text helpers shared by every module: UTF-8 repair, line splitting, trimming, hex digits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string decode_utf8(std::string_view bytes);

// Splits text into lines: each ends at a line feed, a carriage return before it is dropped, and a
// last line without one still counts (nothing follows a final line feed). The views point into
// text.
std::vector<std::string_view> split_lines(std::string_view text);

// Trims ASCII white space at both ends.
std::string trim(std::string_view text);

// For quoting a value in a message: at most max_chars characters of text (decoded as decode_utf8
// does), followed by "…" when something was cut.
std::string short_prefix(std::string_view text, std::size_t max_chars = 40);

// The bytes as lowercase hex digits, two for each byte (as hashes and object ids are written).
std::string hex_digits(std::string_view bytes);

// Splits NUL-separated output (git's -z listings) into its entries; a final NUL ends the last one.
std::vector<std::string> nul_fields(std::string_view text);

// Complete conflict-marker blocks in text: a line starting "<<<<<<< ", later a line "=======",
// later a line starting ">>>>>>> ".
std::size_t conflict_marker_blocks(std::string_view text);
