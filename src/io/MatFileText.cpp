/*
 * Unpacks a persistence file into a string and decides, character by character, whether that
 * string has the shape of a single matrix. readMatFileText does the loading; isMatFileText picks
 * one of three grammars by the first character and runs it over a Scanner. The grammars share the
 * Scanner's forward-moving cursor, an Entries record of the keys met so far, and entryValue, to
 * which each hands its own reader for the data list. Numbers are matched as text and not
 * converted.
 */
#include "io/MatFileText.h"

#include <cstring>

#include "util/ReadableFile.h"

#include <zlib.h>

// On a false return *text is empty and *why is set; on success *why is left untouched.
bool readMatFileText(const std::string& path, std::string* text, std::string* why)
{
    text->clear();
    ReadableFile opened(path);
    if (opened.problem() == ReadableFile::Problem::CannotOpen) {
        *why = opened.why();
        return false;
    }
    if (!opened.ok()) {
        *why = "not a regular file";
        return false;
    }
    // zlib reads a file that is not compressed as it is.
    gzFile file = gzdopen(opened.fd(), "rb");
    // A failed gzdopen has not taken over the descriptor, so it still belongs to `opened`, which
    // has not been released yet.
    if (file == nullptr) {
        *why = "cannot be read";
        return false;
    }
    opened.release();  // gzclose closes it
    constexpr unsigned kChunk = 1 << 16;
    bool ok = true;
    // One pass grows the string by a chunk, reads straight into the new tail and cuts the string
    // back to what arrived.
    for (;;) {
        const std::size_t had = text->size();
        // Tested before the read and with >: text of exactly kMatFileMaxText bytes goes on to the
        // read that returns 0, while one byte more is refused on the next pass. The string thus
        // outgrows the limit by one chunk at most.
        if (static_cast<long long>(had) > kMatFileMaxText) {
            *why = "larger than any matrix file read";
            ok = false;
            break;
        }
        text->resize(had + kChunk);
        const int n = gzread(file, &(*text)[had], kChunk);
        // A negative n cast to size_t would ask for a huge string, so an error counts as nothing
        // read.
        text->resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n < 0) {
            *why = "its compressed data is damaged";
            ok = false;
            break;
        }
        if (n == 0) {
            // gzread also returns 0 when a gzip stream stops early; the error state tells that
            // apart from a real end of file.
            int error = Z_OK;
            gzerror(file, &error);
            if (error != Z_OK && error != Z_STREAM_END) {
                *why = "its compressed data is damaged or cut short";
                ok = false;
            }
            break;
        }
    }
    gzclose(file);
    // Drops the part unpacked before the failure.
    if (!ok) text->clear();
    return ok;
}

namespace {

// A cursor over the text with the few pieces the three formats are made of.
class Scanner {
public:
    // Keeps a reference, so the text must outlive the scanner.
    explicit Scanner(const std::string& text) : m_text(text) {}

    bool end() const { return m_at >= m_text.size(); }
    // The NUL at the end matches no character class, so the scanning loops need no end test of
    // their own.
    char peek() const { return end() ? '\0' : m_text[m_at]; }
    // Has no bounds check: callers skip a character that peek() has just shown them. That keeps
    // m_at at or below the text's size, which literal() relies on, because compare() throws for a
    // start beyond the end.
    void skip() { ++m_at; }

    // Moves past the word or leaves the cursor where it was, so alternatives can be tried one
    // after another. type() and number() do not go back when they fail.
    bool literal(const char* word)
    {
        const std::size_t n = std::strlen(word);
        if (m_text.compare(m_at, n, word) != 0) return false;
        m_at += n;
        return true;
    }

    // Spaces on the line; their number.
    int spaces()
    {
        int n = 0;
        while (peek() == ' ') skip(), ++n;
        return n;
    }

    // Any white space, line breaks included; whether there was some.
    bool blanks()
    {
        const std::size_t from = m_at;
        while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') skip();
        return m_at > from;
    }

    // Trailing spaces and the end of the line (or of the text).
    bool lineEnd()
    {
        spaces();
        if (peek() == '\r') skip();
        if (end()) return true;
        if (peek() != '\n') return false;
        skip();
        return true;
    }

    bool onlyBlanksLeft()
    {
        blanks();
        return end();
    }

    // A row or column count: up to nine decimal digits.
    bool count()
    {
        int digits = 0;
        while (peek() >= '0' && peek() <= '9') skip(), ++digits;
        // Nine digits at most means 999999999 at most, which fits a signed 32-bit integer. Longer
        // runs are consumed and then refused.
        return digits >= 1 && digits <= 9;
    }

    // An element type as the library names it: up to three digits of
    // channels and one letter of depth, in quotes when `quoted` (optionally
    // when `quoted` is false: the library quotes types that start with a digit).
    bool type(bool quoted)
    {
        // An opening quote demands a closing one, even where quotes are optional: with `quoted`
        // false both 3f and "3f" pass, with `quoted` true only the latter.
        const bool open = peek() == '"';
        if (quoted && !open) return false;
        if (open) skip();
        int digits = 0;
        while (peek() >= '0' && peek() <= '9') skip(), ++digits;
        // strchr also finds the terminating NUL of its string, so the end of the text needs the
        // separate test. No digits at all is fine, as in "f".
        if (digits > 3 || std::strchr("ucwsifdh", peek()) == nullptr || peek() == '\0') return false;
        skip();
        if (open) {
            if (peek() != '"') return false;
            skip();
        }
        return true;
    }

    // A decimal number, or .Nan, .Inf and -.Inf as the library writes them.
    bool number()
    {
        // Has to come before the sign is skipped: after the minus of "-.Inf" the rest would be a
        // point without digits.
        if (literal(".Nan") || literal(".Inf") || literal("-.Inf")) return true;
        if (peek() == '-' || peek() == '+') skip();
        // Digits on both sides of the point are counted together, so "1." and ".5" pass while "."
        // and "-" do not.
        int digits = 0;
        while (peek() >= '0' && peek() <= '9') skip(), ++digits;
        if (peek() == '.') {
            skip();
            while (peek() >= '0' && peek() <= '9') skip(), ++digits;
        }
        if (digits == 0) return false;
        if (peek() == 'e' || peek() == 'E') {
            skip();
            if (peek() == '-' || peek() == '+') skip();
            int exponent = 0;
            while (peek() >= '0' && peek() <= '9') skip(), ++exponent;
            // An exponent mark needs a digit after it: "1e" and "1e+" fail.
            if (exponent == 0) return false;
        }
        return true;
    }

private:
    const std::string& m_text;
    std::size_t m_at = 0;
};

// The four entries of a matrix, each exactly once.
class Entries {
public:
    // The entry `name` starts here; false when it is unknown or came before.
    bool take(const std::string& name)
    {
        for (int i = 0; i < 4; ++i)
            if (name == kNames[i]) {
                if (m_seen[i]) return false;
                m_seen[i] = true;
                return true;
            }
        return false;
    }
    bool all() const { return m_seen[0] && m_seen[1] && m_seen[2] && m_seen[3]; }

private:
    static constexpr const char* kNames[4] = {"rows", "cols", "dt", "data"};
    // Runs parallel to kNames.
    bool m_seen[4] = {false, false, false, false};
};

bool fail(std::string* why, const char* what)
{
    *why = what;
    return false;
}

// The value of one entry; `data` reads the values of "data".
template <typename DataReader>
bool entryValue(Scanner& s, const std::string& name, bool quotedType, DataReader data)
{
    // Expects a name that Entries::take has accepted: whatever is not rows, cols or dt is read as
    // data.
    if (name == "rows" || name == "cols") return s.count();
    if (name == "dt") return s.type(quotedType);
    return data();
}

//   %YAML:1.0
//   ---
//   myMat: !!opencv-matrix
//      rows: 2
//      cols: 3
//      dt: f
//      data: [ 1., 2., 3.,
//          4., 5., 6. ]
bool isYaml(Scanner& s, std::string* why)
{
    if (!(s.literal("%YAML:1.0") || s.literal("%YAML 1.0")) || !s.lineEnd() || !s.literal("---") ||
        !s.lineEnd())
        return fail(why, "its YAML header is not \"%YAML:1.0\" and \"---\"");
    if (!s.literal("myMat:")) return fail(why, "it holds no matrix under \"myMat\"");
    s.spaces();
    if (!s.literal("!!opencv-matrix") || !s.lineEnd()) return fail(why, "\"myMat\" is not a matrix");
    Entries entries;
    // -1 until the first entry sets the indentation that the others must repeat.
    int indent = -1;
    while (!s.end()) {
        const int here = s.spaces();
        if (s.lineEnd()) break;  // a blank line: only blank lines may follow
        // An unindented line would be another node beside "myMat". With the first entry at 3
        // spaces, a later one at 4 is refused too.
        if (here == 0 || (indent >= 0 && here != indent))
            return fail(why, "the matrix entries are not indented alike under \"myMat\"");
        indent = here;
        std::string name;
        while (s.peek() >= 'a' && s.peek() <= 'z') name += s.peek(), s.skip();
        if (!entries.take(name) || !s.literal(":"))
            return fail(why, "the matrix has an unknown or repeated entry");
        s.spaces();
        // The values run on across lines indented deeper than the entries.
        auto flowSpace = [&] {
            // Passes spaces and line breaks inside the list. With entries at indent 3, a
            // continuation line with 7 spaces goes on, while one with 3, or an empty line, makes
            // the value fail.
            for (;;) {
                s.spaces();
                if (s.peek() == '\r') s.skip();
                if (s.peek() != '\n') return true;
                s.skip();
                if (s.spaces() <= indent) return false;
            }
        };
        auto data = [&] {
            // An empty list is accepted, but a comma must be followed by a number, so "[ 1., ]"
            // fails.
            if (!s.literal("[") || !flowSpace()) return false;
            if (s.literal("]")) return true;
            for (;;) {
                if (!s.number() || !flowSpace()) return false;
                if (s.literal("]")) return true;
                if (!s.literal(",") || !flowSpace()) return false;
            }
        };
        if (!entryValue(s, name, false, data) || !s.lineEnd())
            return fail(why, "a matrix entry has a value of the wrong kind");
    }
    if (!s.onlyBlanksLeft()) return fail(why, "it holds more than the matrix");
    if (!entries.all()) return fail(why, "the matrix lacks rows, cols, dt or data");
    return true;
}

//   <?xml version="1.0"?>
//   <opencv_storage>
//   <myMat type_id="opencv-matrix">
//     <rows>2</rows> <cols>3</cols> <dt>f</dt>
//     <data>1. 2. 3. 4. 5. 6.</data></myMat>
//   </opencv_storage>
bool isXml(Scanner& s, std::string* why)
{
    // The comma operator drops the result of blanks(): white space is allowed at that place, not
    // required.
    if (!s.literal("<?xml version=\"1.0\"?>") || (s.blanks(), !s.literal("<opencv_storage>")))
        return fail(why, "its XML header is not that of the image library's files");
    s.blanks();
    if (!s.literal("<myMat type_id=\"opencv-matrix\">")) return fail(why, "it holds no matrix under \"myMat\"");
    Entries entries;
    for (;;) {
        s.blanks();
        // Tried before the plain "<", which would match the start of the closing tag as well.
        if (s.literal("</myMat>")) break;
        if (!s.literal("<")) return fail(why, "the matrix has an unknown or repeated entry");
        std::string name;
        while (s.peek() >= 'a' && s.peek() <= 'z') name += s.peek(), s.skip();
        if (!entries.take(name) || !s.literal(">")) return fail(why, "the matrix has an unknown or repeated entry");
        s.blanks();
        auto data = [&] {
            // True at first, so the first number may follow the tag directly; later ones need
            // white space before them. "1.2.3" fails: number() takes "1.2" and ".3" follows
            // without a gap. At the end of the text number() fails, which ends the loop.
            bool apart = true;
            while (s.peek() != '<') {
                if (!apart || !s.number()) return false;
                apart = s.blanks();
            }
            return true;
        };
        const std::string close = "</" + name + ">";
        if (!entryValue(s, name, false, data) || (s.blanks(), !s.literal(close.c_str())))
            return fail(why, "a matrix entry has a value of the wrong kind");
    }
    s.blanks();
    if (!s.literal("</opencv_storage>") || !s.onlyBlanksLeft()) return fail(why, "it holds more than the matrix");
    if (!entries.all()) return fail(why, "the matrix lacks rows, cols, dt or data");
    return true;
}

//   { "myMat": { "type_id": "opencv-matrix", "rows": 2, "cols": 3, "dt": "f",
//                "data": [ 1.0, 2.0, 3.0, 4.0, 5.0, 6.0 ] } }
bool isJson(Scanner& s, std::string* why)
{
    // isMatFileText has already seen this brace.
    s.skip();  // '{'
    s.blanks();
    if (!s.literal("\"myMat\"") || (s.blanks(), !s.literal(":")) || (s.blanks(), !s.literal("{")))
        return fail(why, "it holds no matrix under \"myMat\"");
    Entries entries;
    // Does for "type_id" what Entries does for the other four keys: a second one is refused, and a
    // missing one is noticed at the end.
    bool typed = false;
    for (;;) {
        s.blanks();
        if (!s.literal("\"")) return fail(why, "the matrix has an unknown or repeated entry");
        std::string name;
        while ((s.peek() >= 'a' && s.peek() <= 'z') || s.peek() == '_') name += s.peek(), s.skip();
        const bool known = name == "type_id" ? !typed : entries.take(name);
        if (!known || !s.literal("\"") || (s.blanks(), !s.literal(":")))
            return fail(why, "the matrix has an unknown or repeated entry");
        s.blanks();
        auto data = [&] {
            if (!s.literal("[")) return false;
            s.blanks();
            if (s.literal("]")) return true;
            for (;;) {
                if (!s.number()) return false;
                s.blanks();
                if (s.literal("]")) return true;
                if (!s.literal(",")) return false;
                s.blanks();
            }
        };
        const bool value = name == "type_id" ? (typed = s.literal("\"opencv-matrix\""))
                                             : entryValue(s, name, true, data);
        if (!value) return fail(why, "a matrix entry has a value of the wrong kind");
        s.blanks();
        if (s.literal("}")) break;
        if (!s.literal(",")) return fail(why, "the matrix entries are not separated by commas");
    }
    s.blanks();
    // The loop consumed the brace that closes the matrix; this one closes the outer object.
    if (!s.literal("}") || !s.onlyBlanksLeft()) return fail(why, "it holds more than the matrix");
    if (!typed || !entries.all()) return fail(why, "the matrix lacks type_id, rows, cols, dt or data");
    return true;
}

}  // namespace

bool isMatFileText(const std::string& text, std::string* why)
{
    Scanner s(text);
    // The first character alone decides, with no white space skipped before it. An empty text
    // peeks as NUL and lands in the default case.
    switch (s.peek()) {
    case '%': return isYaml(s, why);
    case '<': return isXml(s, why);
    case '{': return isJson(s, why);
    default: return fail(why, "it is not an XML, YAML or JSON matrix file");
    }
}
