/*
 * Repairs, cuts and measures text that may hold arbitrary bytes. The functions keep no state
 * between calls. short_prefix relies on decode_utf8 to have whole characters to count, and
 * conflict_marker_blocks works on the lines from split_lines. split_lines returns views into the
 * caller's buffer, while the other splitting and trimming functions return copies.
 */
#include "base/text.h"

std::string decode_utf8(std::string_view s)
{
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The bounds of the second byte, narrowed below for four lead bytes: E0 and F0 would
        // otherwise allow overlong forms, ED the surrogates and F4 values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) {
                lo = 0xA0;
            } else if (c == 0xED) {
                hi = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) {
                lo = 0x90;
            } else if (c == 0xF4) {
                hi = 0x8F;
            }
        } else {
            // A stray continuation byte, C0, C1 or anything from F5 up cannot begin a character,
            // so that one byte is replaced.
            out += replacement;
            ++i;
            continue;
        }
        // Maximal subpart: replace the valid prefix of a broken sequence by one U+FFFD.
        std::size_t k = 1;
        for (; k < len && i + k < s.size(); ++k) {
            unsigned char b = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80;
            unsigned char h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) {
                break;
            }
        }
        if (k == len) {
            out.append(s.substr(i, len));
        } else {
            out += replacement;
        }
        // k is at least 1, so the loop advances, and the byte that broke a sequence is read again
        // as a possible start: E2 82 41 gives one U+FFFD and then "A".
        i += k;
    }
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        // With no line feed left, end is the size, so start passes it and the loop ends.
        start = end + 1;
    }
    return lines;
}

std::string trim(std::string_view text)
{
    const char* ws = " \t\n\r\f\v";
    auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) {
        return {};
    }
    auto e = text.find_last_not_of(ws);
    return std::string(text.substr(b, e - b + 1));
}

std::string short_prefix(std::string_view text, std::size_t max_chars)
{
    // A character takes at most four bytes, and a broken one at least one.
    const std::string decoded = decode_utf8(text.substr(0, max_chars * 4 + 4));
    std::size_t chars = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        // Continuation bytes are skipped, so i stands at the start of a character when the cut is
        // made and the cut never splits one.
        if ((static_cast<unsigned char>(decoded[i]) & 0xC0) == 0x80) {
            continue;
        }
        if (chars == max_chars) {
            return decoded.substr(0, i) + "\u2026";
        }
        ++chars;
    }
    if (text.size() > max_chars * 4 + 4) {
        return decoded + "\u2026";
    }
    return decoded;
}

// Splits NUL-separated output into its entries.
std::string hex_digits(std::string_view bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Without the cast a negative char would give a negative index.
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0f]);
    }
    return out;
}

std::vector<std::string> nul_fields(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nul = text.find('\0');
        out.emplace_back(text.substr(0, nul));
        // npos + 1 wraps to 0, so without this break remove_prefix would take nothing and the loop
        // would never end.
        if (nul == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nul + 1);
    }
    return out;
}

std::size_t conflict_marker_blocks(std::string_view text)
{
    std::size_t blocks = 0;
    int seen = 0; // 1 after the opening line, 2 after the separator
    for (std::string_view line : split_lines(text)) {
        if (line.starts_with("<<<<<<< ")) {
            // An opening line restarts the block even after a separator, so an unfinished block
            // followed by a complete one counts once.
            seen = 1;
        } else if (seen == 1 && line == "=======") {
            seen = 2;
        } else if (seen == 2 && line.starts_with(">>>>>>> ")) {
            ++blocks;
            seen = 0;
        }
    }
    return blocks;
}
