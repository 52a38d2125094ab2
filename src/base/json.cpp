#include "base/json.h"

#include "base/text.h"

#include <set>
#include <string>
#include <vector>

namespace {

struct TooDeep
{
};

struct DuplicateKey
{
    std::string key;
};

// The library's message, with the text it read last cut to a short prefix: an unterminated
// string of ten megabytes is otherwise quoted whole.
std::string parse_error_text(const std::string& what)
{
    constexpr std::string_view marker = "last read: '";
    std::size_t at = what.find(marker);
    if (at == std::string::npos) {
        return short_prefix(what, 300);
    }
    at += marker.size();
    std::size_t end = what.rfind('\'');
    std::string_view token = std::string_view(what).substr(at, end > at ? end - at : 0);
    return decode_utf8(std::string_view(what).substr(0, at)) + short_prefix(token) + "'";
}

// Whether an opening bracket outside strings stands json_depth_limit containers deep or deeper.
// In any text the parser reads up to such a bracket, the strings and brackets are the ones counted
// here, so when this says no, the depth check could never refuse the text.
bool may_nest_too_deep(std::string_view text)
{
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (depth >= json_depth_limit) {
                return true;
            }
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

template <typename J> Result<J> parse(std::string_view text, bool refuse_duplicates)
{
    // JSON never holds a raw NUL, but the library takes one for the end of the text and would
    // accept a line whose value it ends, ignoring everything after it.
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return Failure{"a NUL byte at position " + std::to_string(nul + 1) + " is not JSON"};
    }
    std::vector<std::set<std::string>> seen;
    typename J::parser_callback_t check = [&](int depth, typename J::parse_event_t event,
                                              J& parsed) {
        switch (event) {
        case J::parse_event_t::object_start:
        case J::parse_event_t::array_start:
            // depth counts the containers already open around this one.
            if (depth >= json_depth_limit) {
                throw TooDeep{};
            }
            if (refuse_duplicates && event == J::parse_event_t::object_start) {
                seen.emplace_back();
            }
            break;
        case J::parse_event_t::object_end:
            if (refuse_duplicates && !seen.empty()) {
                seen.pop_back();
            }
            break;
        case J::parse_event_t::key:
            if (refuse_duplicates && !seen.empty() &&
                !seen.back().insert(parsed.template get<std::string>()).second) {
                throw DuplicateKey{parsed.template get<std::string>()};
            }
            break;
        default:
            break;
        }
        return true;
    };
    try {
        // The library's parser with a callback looks through the whole parent container each
        // time an object ends, which makes an object of many objects (the variable snapshot of
        // ten thousand documents) cost seconds; without one it is linear. The callback is needed
        // only to refuse duplicates or a depth the text may reach.
        if (!refuse_duplicates && !may_nest_too_deep(text)) {
            return J::parse(text.begin(), text.end());
        }
        return J::parse(text.begin(), text.end(), check);
    } catch (const TooDeep&) {
        return Failure{"JSON nested deeper than " + std::to_string(json_depth_limit) + " levels"};
    } catch (const DuplicateKey& d) {
        return Failure{"duplicate field `" + short_prefix(d.key) + "`"};
    } catch (const std::exception& e) {
        return Failure{parse_error_text(e.what())};
    }
}

} // namespace

Result<Json> parse_json(std::string_view text)
{
    return parse<Json>(text, false);
}

Result<Json> parse_json_strict(std::string_view text)
{
    return parse<Json>(text, true);
}

Result<nlohmann::json> parse_sorted_json(std::string_view text)
{
    return parse<nlohmann::json>(text, false);
}
