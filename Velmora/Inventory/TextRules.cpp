/*
 * Implements the text rules on top of Qt: UTF-8 input becomes a QString, QTextBoundaryFinder
 * splits it into grapheme clusters, and a cluster is classified by its first code point.
 * Splitting, trimming and the extension helpers work on bytes with std::string_view and need no
 * Unicode handling.
 */
#include "Velmora/Inventory/TextRules.h"

#include <QString>
#include <QTextBoundaryFinder>

namespace velmora::text {

namespace {
// Invalid UTF-8 sequences become U+FFFD under QString::fromUtf8.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Joins a surrogate pair into one code point; a lone surrogate comes back as itself, and empty
// input gives 0, which is neither a letter nor a number.
char32_t firstScalar(std::string_view c) {
    QString s = q(c);
    if (s.isEmpty()) return 0;
    if (s[0].isHighSurrogate() && s.size() > 1 && s[1].isLowSurrogate()) return QChar::surrogateToUcs4(s[0], s[1]);
    return s[0].unicode();
}
} // namespace

std::string lowercased(std::string_view s) { return q(s).toLower().toStdString(); }

std::vector<std::string> characters(std::string_view s) {
    std::vector<std::string> out;
    QString str = q(s);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, str);
    qsizetype start = 0;
    // Each boundary closes the cluster that began at the previous one; the end > start test keeps
    // empty pieces out.
    while (finder.toNextBoundary() != -1) {
        qsizetype end = finder.position();
        if (end > start) out.push_back(str.mid(start, end - start).toStdString());
        start = end;
    }
    return out;
}

size_t characterCount(std::string_view s) {
    // Pure ASCII has one character per byte (apart from CR LF, which this code never meets).
    bool ascii = true;
    for (unsigned char ch : s)
        if (ch >= 0x80) {
            ascii = false;
            break;
        }
    // Any byte at or above 0x80 sends the count through grapheme splitting.
    return ascii ? s.size() : characters(s).size();
}

bool isLetter(std::string_view c) { return QChar::isLetter(firstScalar(c)); }
bool isNumber(std::string_view c) { return QChar::isNumber(firstScalar(c)); }
bool isUppercaseLetter(std::string_view c) {
    char32_t u = firstScalar(c);
    return QChar::isLetter(u) && QChar::isUpper(u);
}

std::string lettersAndNumbers(std::string_view s) {
    std::string out;
    for (auto& c : characters(s))
        if (isLetterOrNumber(c)) out += c;
    return out;
}

std::vector<std::string> letterAndNumberRuns(std::string_view s) {
    std::vector<std::string> out;
    std::string run;
    for (auto& c : characters(s)) {
        if (isLetterOrNumber(c)) {
            run += c;
        } else if (!run.empty()) {
            out.push_back(std::move(run));
            run.clear();
        }
    }
    if (!run.empty()) out.push_back(std::move(run));
    return out;
}

// Example: "a,,b," with ',' gives "a" and "b": the empty pieces at 2 and after the last comma are
// skipped. Looping while i <= size examines the piece after a final separator; empty input gives
// no pieces.
std::vector<std::string> splitNonEmpty(std::string_view s, char separator) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find(separator, i);
        if (j == std::string_view::npos) j = s.size();
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Only spaces and tabs are trimmed; newlines and other whitespace stay.
std::string trimBlanks(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// "archive.tar.gz" gives "gz"; "name." gives an empty extension; ".plist" gives none because its
// dot is at 0.
std::string pathExtension(std::string_view name) {
    auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string() : std::string(name.substr(dot + 1));
}

// Follows the same dot rule: "name." gives "name", ".plist" stays whole.
std::string deletingPathExtension(std::string_view name) {
    auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

} // namespace velmora::text
