/*
 * Turns text into range-checked numbers, and quotes and splits CSV fields. The int parser goes
 * through the long one and parseReal() through parseAnyReal(), so each kind of number has a single
 * whole-text test. Results are written only after the last check.
 */
#include "util/NumberText.h"

#include <cerrno>
#include <cstdlib>

bool parseInteger(const std::string& text, long lo, long hi, long* value)
{
    // strtol sets errno on overflow but never clears it, so a leftover error would refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < lo || parsed > hi) return false;
    *value = parsed;
    return true;
}

bool parseInteger(const std::string& text, int lo, int hi, int* value)
{
    long parsed = 0;
    if (!parseInteger(text, static_cast<long>(lo), static_cast<long>(hi), &parsed)) return false;
    *value = static_cast<int>(parsed);
    return true;
}

bool parseAnyReal(const std::string& text, double* value)
{
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *value = parsed;
    return true;
}

bool parseReal(const std::string& text, double lo, double hi, double* value)
{
    double parsed = 0.0;
    // Negating the range test refuses NaN too, since NaN fails both comparisons.
    if (!parseAnyReal(text, &parsed) || !(parsed >= lo && parsed <= hi)) return false;
    *value = parsed;
    return true;
}

std::string csvField(const std::string& text)
{
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::vector<std::string> csvFields(const std::string& line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Inside quotes a doubled quote is one literal quote, and ++i skips its twin: "a""b",c
        // gives a"b and c.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"')
            fields.back() += line[++i];
        else if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}
