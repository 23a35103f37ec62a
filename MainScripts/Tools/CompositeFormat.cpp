/*
 * Expands templates with items of the form {index,width:format} over 32-bit integers. Format
 * parses the template and passes each argument to FormatNumber, which picks plain decimal, a
 * standard letter format or a custom pattern. Numbers are handled as decimal digit strings, so
 * scaling and rounding are exact and use no floating point. A custom pattern is split into
 * sections, scanned once into a Layout, and walked again to write the digits, so Sections, Scan
 * and Custom must agree on how quotes and escapes are skipped. Malformed input throws
 * engine::FormatError.
 */
#include "MainScripts/Tools/CompositeFormat.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "Engine/Core/Errors.h"

namespace hotshell::composite_format {
namespace {

constexpr std::size_t kLimit = 1000000;  // index and width must stay below this
constexpr std::size_t kMaxPrecision = 99;
constexpr std::string_view kPerMille = "\u2030";

[[noreturn]] void BadInput() { throw engine::FormatError("Input string was not in a correct format."); }
[[noreturn]] void BadSpecifier() { throw engine::FormatError("Format specifier was invalid."); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// |value| as decimal digits; "0" for zero.
std::string Digits(std::uint64_t magnitude) {
    // A 64-bit value has at most 20 decimal digits. They are produced lowest first and reversed
    // below.
    char buf[24];
    int n = 0;
    // Testing after the body makes zero yield one digit instead of an empty string.
    do {
        buf[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::string s(static_cast<std::size_t>(n), '0');
    for (int i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = buf[n - 1 - i];
    return s;
}

// Callers pass a 32-bit value or one hundred times it, so the negation cannot overflow; widening
// first also covers the smallest 32-bit value.
std::uint64_t Magnitude(std::int64_t v) { return v < 0 ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v); }

// Inserts ',' every three digits from the right.
std::string Grouped(const std::string& digits) {
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Counts the digits still to come: 1234567 gets a comma with 6 and with 3 left, giving
        // 1,234,567. The test on i prevents a leading comma.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Rounds a digit string (no leading zeros) to `keep` significant digits, half away from zero.
// Gives the kept digits; `carry` is set when rounding added a digit in front (999 -> 1000).
std::string RoundSignificant(const std::string& digits, std::size_t keep, bool& carry) {
    carry = false;
    if (digits.size() <= keep) return digits;
    std::string kept = digits.substr(0, keep);
    if (digits[keep] >= '5') {
        std::size_t i = kept.size();
        while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
        // Every kept digit was a nine. 999 kept to two digits becomes 00, then 100, then 10 with
        // carry set, so the length stays `keep` and the caller must raise the exponent or move the
        // point. `keep` must be at least 1.
        if (i == 0) {
            kept.insert(kept.begin(), '1');
            kept.pop_back();
            carry = true;
        } else {
            ++kept[i - 1];
        }
    }
    return kept;
}

// Pads the exponent with zeros to minDigits: letter E, exponent 4 and 3 digits give E+004.
std::string Exponent(char letter, int exponent, std::size_t minDigits) {
    std::string e(1, letter);
    e += exponent < 0 ? '-' : '+';
    std::string d = Digits(static_cast<std::uint64_t>(std::abs(exponent)));
    if (d.size() < minDigits) d.insert(0, minDigits - d.size(), '0');
    return e + d;
}

// Handles the one-letter formats. Without a written precision, `precision` is 0 and hasPrecision
// false, which lets F, N, P and E tell their default apart from an explicit 0.
std::string Standard(std::int32_t value, char letter, std::size_t precision, bool hasPrecision) {
    const bool negative = value < 0;
    const std::string sign = negative ? "-" : "";
    const std::string digits = Digits(Magnitude(value));
    const bool upper = letter >= 'A' && letter <= 'Z';
    // The values are integers, so the fraction is just a point and zeros; with precision 0 the
    // point goes too.
    const auto fraction = [&](std::size_t defaultPrecision) {
        const std::size_t n = hasPrecision ? precision : defaultPrecision;
        std::string out(n == 0 ? 0 : n + 1, '0');
        if (n != 0) out[0] = '.';
        return out;
    };

    switch (letter) {
        case 'D': case 'd': {
            std::string d = digits;
            if (d.size() < precision) d.insert(0, precision - d.size(), '0');
            return sign + d;
        }
        case 'X': case 'x': {
            static constexpr char kUpper[] = "0123456789ABCDEF";
            static constexpr char kLower[] = "0123456789abcdef";
            auto bits = static_cast<std::uint32_t>(value);  // negatives show their two's complement
            std::string h;
            // Takes four bits at a time from the low end, so -1 gives FFFFFFFF and 0 still gives
            // one digit. Precision only adds leading zeros.
            do {
                h.insert(h.begin(), (upper ? kUpper : kLower)[bits & 0xF]);
                bits >>= 4;
            } while (bits != 0);
            if (h.size() < precision) h.insert(0, precision - h.size(), '0');
            return h;
        }
        case 'F': case 'f':
            return sign + digits + fraction(2);
        case 'N': case 'n':
            return sign + Grouped(digits) + fraction(2);
        case 'P': case 'p':
            // Widened before multiplying, since a large 32-bit value times 100 would overflow. 5
            // becomes "500.00 %".
            return sign + Grouped(Digits(Magnitude(static_cast<std::int64_t>(value) * 100))) + fraction(2) + " %";
        case 'E': case 'e': {
            const std::size_t n = hasPrecision ? precision : 6;
            bool carry = false;
            // One digit before the point plus n after it. 12345 with E2 keeps 123 and has exponent
            // 4, giving 1.23E+004.
            std::string m = RoundSignificant(digits, n + 1, carry);
            int exponent = value == 0 ? 0 : static_cast<int>(digits.size()) - 1 + (carry ? 1 : 0);
            if (m.size() < n + 1) m.append(n + 1 - m.size(), '0');
            std::string out = sign + m.substr(0, 1);
            if (n > 0) out += "." + m.substr(1);
            return out + Exponent(upper ? 'E' : 'e', exponent, 3);
        }
        case 'G': case 'g': {
            // Both G and G0 show the full number. Scientific form is used only when the digits
            // exceed the precision: 120000 with G3 keeps 120, drops the trailing zero and becomes
            // 1.2E+05.
            if (precision == 0 || digits.size() <= precision) return sign + digits;
            bool carry = false;
            std::string m = RoundSignificant(digits, precision, carry);
            const int exponent = static_cast<int>(digits.size()) - 1 + (carry ? 1 : 0);
            while (m.size() > 1 && m.back() == '0') m.pop_back();
            std::string out = sign + m.substr(0, 1);
            if (m.size() > 1) out += "." + m.substr(1);
            return out + Exponent(upper ? 'E' : 'e', exponent, 2);
        }
        default:
            BadSpecifier();
    }
}

// Custom patterns ------------------------------------------------------------------------------

// Splits a pattern into its ';' sections, leaving quoted and escaped characters alone.
std::vector<std::string_view> Sections(std::string_view pattern) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            // Steps over the escaped character, so an escaped ';' does not split the pattern.
            ++i;
        } else if (c == '\'' || c == '"') {
            const std::size_t close = pattern.find(c, i + 1);
            // A quote that is not closed takes in the rest of the pattern. Scan and Custom treat
            // it the same way.
            i = close == std::string_view::npos ? pattern.size() : close;
        } else if (c == ';') {
            out.push_back(pattern.substr(start, i - start));
            start = i + 1;
            if (out.size() == 2) break;  // a third ';' belongs to the last section
        }
    }
    out.push_back(pattern.substr(std::min(start, pattern.size())));
    return out;
}

// What one pattern section asks for, with positions counted in digit placeholders, not characters.
// "#,##0.00" has digitCount 6, firstZero 3, lastZero 6, decimalPos 4 and grouping on.
struct Layout {
    std::size_t digitCount = 0;     // all digit placeholders
    std::size_t firstZero = SIZE_MAX;  // placeholder index of the first '0'
    std::size_t lastZero = 0;       // placeholder count up to and including the last '0'
    std::size_t decimalPos = SIZE_MAX;
    bool grouping = false;
    int scale = 0;                  // powers of ten: '%' +2, '‰' +3, each scaling ',' -3
};

Layout Scan(std::string_view s) {
    Layout l;
    std::size_t thousandPos = SIZE_MAX;
    int thousandCount = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        switch (c) {
            case '#': ++l.digitCount; break;
            case '0':
                if (l.firstZero == SIZE_MAX) l.firstZero = l.digitCount;
                ++l.digitCount;
                l.lastZero = l.digitCount;
                break;
            case '.':
                // Only the first point counts; later ones leave the position alone.
                if (l.decimalPos == SIZE_MAX) l.decimalPos = l.digitCount;
                break;
            case ',':
                // A comma before the first placeholder or after the point has no effect.
                if (l.digitCount > 0 && l.decimalPos == SIZE_MAX) {
                    if (thousandPos != SIZE_MAX) {
                        // Adjacent commas at the same position are counted together, as they may
                        // turn out to be scaling commas. A comma at a new position proves that the
                        // earlier one had digits after it, so it meant grouping.
                        if (thousandPos == l.digitCount) {
                            ++thousandCount;
                            break;
                        }
                        l.grouping = true;
                    }
                    thousandPos = l.digitCount;
                    thousandCount = 1;
                }
                break;
            case '%': l.scale += 2; break;
            case '\\': ++i; break;
            case '\'': case '"': {
                const std::size_t close = s.find(c, i + 1);
                i = close == std::string_view::npos ? s.size() : close;
                break;
            }
            default:
                if (s.substr(i, kPerMille.size()) == kPerMille) {
                    l.scale += 3;
                    // The loop adds the last step itself, so the character's bytes are consumed
                    // once.
                    i += kPerMille.size() - 1;
                }
                break;
        }
    }
    if (l.decimalPos == SIZE_MAX) l.decimalPos = l.digitCount;
    if (thousandPos != SIZE_MAX) {
        // Commas directly before the point, or before the end of the digits, each divide by 1000:
        // "0,," gives a scale of -6. A pattern such as "0,0," both groups and scales.
        if (thousandPos == l.decimalPos) l.scale -= 3 * thousandCount;
        else l.grouping = true;
    }
    return l;
}

struct Rounded {
    std::string intDigits;   // without leading zeros; empty for zero
    std::string fracDigits;  // exactly the fraction placeholders' count
    bool zero = true;
};

// |value| * 10^scale, rounded half away from zero to `fracCount` decimals.
Rounded RoundScaled(std::int64_t value, int scale, std::size_t fracCount) {
    Rounded r;
    if (value == 0) {
        r.fracDigits.assign(fracCount, '0');
        return r;
    }
    std::string d = Digits(Magnitude(value));
    // May be zero or negative: 5 with scale -3 has its point at -2, which stands for 0.005.
    long point = static_cast<long>(d.size()) + scale;  // digits before the decimal point
    const long keep = point + static_cast<long>(fracCount);
    // Even the first digit lies beyond the place after the last kept one, so the value is below
    // half a unit and becomes zero.
    if (keep < 0) {
        d.clear();
    } else if (static_cast<std::size_t>(keep) < d.size()) {
        bool carry = false;
        const bool roundUp = d[static_cast<std::size_t>(keep)] >= '5';
        // Handled apart because RoundSignificant needs at least one kept digit. 500 with scale -3
        // and no decimals rounds to 1, and the point moves right to make room for that new digit.
        if (keep == 0) {
            d = roundUp ? "1" : "";
            if (roundUp) ++point;
        } else {
            d = RoundSignificant(d, static_cast<std::size_t>(keep), carry);
            if (carry) ++point;
        }
    }
    while (!d.empty() && d.back() == '0' && static_cast<long>(d.size()) > point) d.pop_back();
    // Rounding may leave nothing. `zero` then stays true, which lets Custom leave out the minus
    // sign.
    if (d.empty() || d.find_first_not_of('0') == std::string::npos) {
        r.fracDigits.assign(fracCount, '0');
        return r;
    }
    r.zero = false;
    if (point > 0) {
        const auto p = static_cast<std::size_t>(point);
        r.intDigits = d.substr(0, std::min(p, d.size()));
        // Scaling up can put the point past the last digit: 5 with '%' has its point at 3 and
        // becomes 500.
        if (p > d.size()) r.intDigits.append(p - d.size(), '0');
        if (p < d.size()) r.fracDigits = d.substr(p);
    } else {
        // Restores the zeros between the point and the first digit: digit 1 with point -1 gives
        // 01, that is 0.01.
        r.fracDigits = std::string(static_cast<std::size_t>(-point), '0') + d;
    }
    // Refills zeros stripped above or lost to a carry: 9.995 at two decimals leaves 10 with an
    // empty fraction, which becomes 00.
    r.fracDigits.resize(fracCount, '0');
    return r;
}

std::string Custom(std::int32_t value, std::string_view pattern) {
    const auto sections = Sections(pattern);
    std::string_view s = sections[0];
    bool showSign = value < 0;
    // An empty negative section falls back to the first one, and the minus sign is then still
    // written.
    if (value < 0 && sections.size() >= 2 && !sections[1].empty()) {
        s = sections[1];
        showSign = false;  // the negative section spells its own sign
    }
    if (value == 0 && sections.size() >= 3 && !sections[2].empty()) s = sections[2];

    Layout l = Scan(s);
    // Scan sets decimalPos to the placeholder count reached so far, so it cannot exceed digitCount
    // and this cannot wrap.
    const std::size_t fracCount = l.digitCount - l.decimalPos;
    const Rounded r = RoundScaled(value, l.scale, fracCount);

    // Integer digits, padded with zeros from the first '0' placeholder on.
    std::string intDigits = r.intDigits;
    // "#00" has its first zero at 1 and three integer places, so at least two digits are shown: 5
    // becomes 05.
    if (l.firstZero < l.decimalPos && intDigits.size() < l.decimalPos - l.firstZero)
        intDigits.insert(0, l.decimalPos - l.firstZero - intDigits.size(), '0');
    // Fraction digits, trailing zeros dropped back to the last '0' placeholder.
    std::string fracDigits = r.fracDigits;
    // "0.0#" has lastZero 2 and decimalPos 1, so one decimal is kept even when it is zero.
    const std::size_t minFrac = l.lastZero > l.decimalPos ? l.lastZero - l.decimalPos : 0;
    while (fracDigits.size() > minFrac && fracDigits.back() == '0') fracDigits.pop_back();

    std::string out;
    // Depends on the rounded value: -4 with "0," rounds to zero and prints 0, not -0.
    if (showSign && !r.zero) out += '-';
    const std::size_t intPlaces = l.decimalPos;
    std::size_t placeholder = 0;  // digit placeholders seen so far
    std::size_t nextInt = 0;      // next digit of intDigits to write
    // Keeps its place in nextInt across calls, so literals between placeholders can interrupt the
    // number without repeating or losing digits.
    const auto writeInt = [&](std::size_t upTo) {  // writes intDigits[nextInt, upTo)
        for (; nextInt < upTo; ++nextInt) {
            out += intDigits[nextInt];
            // Grouping is counted from the right end of the whole integer part, so commas fall
            // correctly wherever the digits are split by literals.
            const std::size_t left = intDigits.size() - nextInt - 1;
            if (l.grouping && left > 0 && left % 3 == 0) out += ',';
        }
    };
    bool pointWritten = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '0' || c == '#') {
            if (placeholder < intPlaces) {
                // The placeholder at intPlaces - k takes the k-th digit from the right; surplus
                // leading digits all go to the first placeholder.
                const std::size_t fromRight = intPlaces - placeholder;
                // For 12345 with "00-00" the first placeholder writes 12, the second 3, and the
                // last two 4 and 5, giving 123-45. A '#' with no digit to its name writes nothing.
                if (intDigits.size() >= fromRight) writeInt(intDigits.size() - fromRight + 1);
            } else {
                const std::size_t j = placeholder - intPlaces;
                // Digits dropped from the end of the fraction leave their '#' placeholders empty.
                if (j < fracDigits.size()) out += fracDigits[j];
            }
            ++placeholder;
        } else if (c == '.') {
            if (!pointWritten && placeholder == intPlaces) {
                // Writes any integer digits still pending, which matters for patterns with no
                // integer placeholder: 5 with ".00" gives 5.00.
                writeInt(intDigits.size());
                // The point disappears together with an empty fraction: 5 with "0.#" gives 5.
                if (!fracDigits.empty()) out += '.';
                pointWritten = true;
            }
        } else if (c == ',') {
            // a marker for grouping or scaling, never written itself
        } else if (c == '\\') {
            // A backslash at the very end of the section is dropped, as nothing follows it.
            if (i + 1 < s.size()) out += s[++i];
        } else if (c == '\'' || c == '"') {
            const std::size_t close = s.find(c, i + 1);
            const std::size_t stop = close == std::string_view::npos ? s.size() : close;
            out.append(s.substr(i + 1, stop - i - 1));
            i = stop;
        } else {
            out += c;  // literals, '%' and the bytes of '‰' alike
        }
    }
    return out;  // a pattern without '0', '#' or '.' shows no digits at all
}

}  // namespace

std::string FormatNumber(std::int32_t value, std::string_view itemFormat) {
    if (itemFormat.empty()) {
        std::string out = Digits(Magnitude(value));
        if (value < 0) out.insert(out.begin(), '-');
        return out;
    }
    const char first = itemFormat[0];
    const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    const auto rest = itemFormat.substr(1);
    // Only a letter followed by nothing but digits is a standard format, so "D5" goes there and an
    // unknown single letter is an error. Other text, even when it begins with a letter, is a
    // custom pattern.
    if (letter && std::all_of(rest.begin(), rest.end(), IsDigit)) {
        std::size_t precision = 0;
        for (const char c : rest) {
            precision = precision * 10 + static_cast<std::size_t>(c - '0');
            // Tested after every digit, so a long run of digits is refused before the number can
            // overflow.
            if (precision > kMaxPrecision) BadSpecifier();
        }
        return Standard(value, first, precision, !rest.empty());
    }
    return Custom(value, itemFormat);
}

// Copies literal text and replaces items from left to right. With 7 as the first argument,
// "{0,-5:D3}|" gives 007, two spaces and the bar.
std::string Format(std::string_view f, std::span<const std::int32_t> args) {
    std::string out;
    out.reserve(f.size() + 16);
    std::size_t i = 0;
    const std::size_t n = f.size();
    const auto skipSpaces = [&] {
        while (i < n && f[i] == ' ') ++i;
    };
    // Reads an index or a width and needs at least one digit at the current position; spaces
    // directly after '{' are therefore an error. The limit is tested per digit, which also
    // prevents overflow.
    const auto number = [&] {
        if (i >= n || !IsDigit(f[i])) BadInput();
        std::size_t v = 0;
        while (i < n && IsDigit(f[i])) {
            v = v * 10 + static_cast<std::size_t>(f[i++] - '0');
            if (v >= kLimit) BadInput();
        }
        return v;
    };

    while (i < n) {
        const char c = f[i];
        if (c == '}') {
            // A doubled brace stands for one literal brace; a single '}' outside an item is
            // malformed.
            if (i + 1 < n && f[i + 1] == '}') {
                out += '}';
                i += 2;
                continue;
            }
            BadInput();
        }
        if (c != '{') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < n && f[i + 1] == '{') {
            out += '{';
            i += 2;
            continue;
        }
        ++i;
        const std::size_t index = number();
        skipSpaces();
        bool left = false;
        std::size_t width = 0;
        if (i < n && f[i] == ',') {
            ++i;
            skipSpaces();
            if (i < n && f[i] == '-') {
                // A minus sign means left alignment, with the padding after the text.
                left = true;
                ++i;
            }
            width = number();
            skipSpaces();
        }
        std::string_view itemFormat;
        if (i < n && f[i] == ':') {
            const std::size_t start = ++i;
            while (i < n && f[i] != '}') {
                // Braces cannot appear in an item's format, not even quoted or escaped: '{' is an
                // error and the first '}' ends the item.
                if (f[i] == '{') BadInput();
                ++i;
            }
            itemFormat = f.substr(start, i - start);
        }
        if (i >= n || f[i] != '}') BadInput();
        ++i;
        // Checked once the item has parsed, so a malformed item is reported as bad input even when
        // its index is also out of range.
        if (index >= args.size())
            throw engine::FormatError(
                "Index (zero based) must be greater than or equal to zero and less than the size of the argument list.");

        const std::string text = FormatNumber(args[index], itemFormat);
        // Width counts characters, not bytes: '‰' is one character of three bytes.
        std::size_t chars = 0;
        // Skips UTF-8 continuation bytes, whose top two bits are 10, so each character is counted
        // by its first byte.
        for (const char b : text) chars += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
        // Width is a minimum: longer text is written whole, and the comparison keeps the
        // subtraction from wrapping.
        const std::size_t pad = width > chars ? width - chars : 0;
        if (!left) out.append(pad, ' ');
        out += text;
        if (left) out.append(pad, ' ');
    }
    return out;
}

}  // namespace hotshell::composite_format
