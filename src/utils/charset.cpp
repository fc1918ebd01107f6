/*
 * Turns bytes in a declared encoding into UTF-8 text. Control enters at decode_body_text, which
 * looks for a byte-order mark and otherwise has content_type_charset extract a label and
 * encoding_for_label map it to a canonical name. That name picks the path: UTF-8 goes to
 * utf8_lossy, the rest to iconv_decode, which asks iconv_name for glibc's spelling. No state is
 * kept between calls, as each conversion opens its own iconv descriptor.
 */
#include "utils/charset.hpp"

#include <iconv.h>

#include <cerrno>
#include <utility>

#include "utils/text.hpp"

namespace tervia {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// One canonical name and the labels that select it. Labels must be written in lower case:
// encoding_for_label folds the input but compares the entries as they stand.
struct LabelGroup {
  const char* encoding;
  std::initializer_list<const char*> labels;
};

// WHATWG Encoding Standard labels for the encodings the decoder supports.
const LabelGroup kLabels[] = {
    {"utf-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"ibm866", {"866", "cp866", "csibm866", "ibm866"}},
    {"iso-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                    "iso_8859-2:1987", "l2", "latin2"}},
    {"iso-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
                    "iso_8859-3:1988", "l3", "latin3"}},
    {"iso-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
                    "iso_8859-4:1988", "l4", "latin4"}},
    {"iso-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
                    "iso_8859-5", "iso_8859-5:1988"}},
    {"iso-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
                    "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
                    "iso_8859-6", "iso_8859-6:1987"}},
    {"iso-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
                    "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"iso-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
                    "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i",
                    "iso-8859-8-i", "logical"}},
    {"iso-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"iso-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"iso-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"iso-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"iso-8859-16", {"iso-8859-16"}},
    {"koi8-r", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"koi8-u", {"koi8-ru", "koi8-u"}},
    {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                      "us-ascii", "windows-1252", "x-cp1252"}},
    {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
                      "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"gbk", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
             "x-gbk"}},
    {"gb18030", {"gb18030"}},
    {"big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"euc-jp", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"iso-2022-jp", {"csiso2022jp", "iso-2022-jp"}},
    {"shift_jis", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
                   "x-sjis"}},
    {"euc-kr", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
    {"utf-16be", {"unicodefffe", "utf-16be"}},
    {"utf-16le", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
};

// glibc iconv names; the WHATWG decoders of the CJK encodings are supersets, hence the choices.
const char* iconv_name(std::string_view encoding) {
  if (encoding == "gbk" || encoding == "gb18030") return "GB18030";
  if (encoding == "big5") return "BIG5-HKSCS";
  if (encoding == "shift_jis") return "CP932";
  if (encoding == "euc-kr") return "CP949";
  if (encoding == "euc-jp") return "EUC-JP";
  if (encoding == "iso-2022-jp") return "ISO-2022-JP";
  if (encoding == "utf-16be") return "UTF-16BE";
  if (encoding == "utf-16le") return "UTF-16LE";
  if (encoding == "ibm866") return "IBM866";
  if (encoding == "macintosh") return "MACINTOSH";
  if (encoding == "x-mac-cyrillic") return "MAC-CYRILLIC";
  if (encoding == "windows-874") return "CP874";
  if (encoding == "koi8-r") return "KOI8-R";
  if (encoding == "koi8-u") return "KOI8-U";
  // Null tells iconv_decode to hand the canonical name itself to iconv_open, so an encoding needs
  // a line here only when glibc spells it differently.
  return nullptr;  // the ISO-8859 and windows names are spelled the same for iconv
}

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Converts through a fixed buffer, one chunk per iconv call, and turns malformed input into U+FFFD
// instead of failing. Expects a canonical name from kLabels, since iconv_name and the choice of
// unit below match it exactly.
std::string iconv_decode(std::string_view bytes, const std::string& encoding) {
  const char* name = iconv_name(encoding);
  std::string from = name ? name : ascii_lower(encoding);
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  // iconv_open reports failure as (iconv_t)-1, not null. The bytes are then read as UTF-8, so the
  // caller still gets text.
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
  // Bytes to step over after a malformed sequence. UTF-16 must move by two, or every later unit
  // would be read across a boundary.
  const std::size_t unit = (encoding == "utf-16be" || encoding == "utf-16le") ? 2 : 1;
  std::string out;
  out.reserve(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    // Appended before the result is checked, because an error return still leaves the characters
    // converted so far in buf.
    out.append(buf, sizeof buf - o_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    // buf is full, which is no fault of the input; the next round resumes at in with an empty
    // buffer.
    if (errno == E2BIG) continue;
    // EILSEQ: a malformed sequence; EINVAL: an incomplete one at the end.
    append_replacement(out);
    // The tail is cut short and no more bytes will come, so one U+FFFD stands for all of it.
    if (errno == EINVAL) break;
    std::size_t skip = std::min(unit, in_left);
    in += skip;
    in_left -= skip;
    // Returns the converter to its initial shift state, which matters for ISO-2022-JP, where
    // escape sequences change how later bytes are read.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buf;
  std::size_t o_left = sizeof buf;
  // A null input flushes the converter: some, such as the one for windows-1258, hold back a
  // character that a following mark might combine with, and it would be lost at the end of the
  // text.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, sizeof buf - o_left);
  iconv_close(cd);
  return out;
}

}  // namespace

// Walks the parameters after the first semicolon and returns the first one named charset. For
// text/html; charset="GBK" the semicolon is at 9, the trimmed parameter is charset="GBK" and the
// result is GBK, its case kept.
std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ascii_ws(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim_ascii_ws(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ascii_ws(param.substr(eq + 1));
      // The size check keeps a lone quote from counting as both the opening and the closing one,
      // which would make size() - 2 wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // next counts from the start of rest, which is pos + 1. In a;b;c the first pos is 1 and next
    // is 1, giving 3, the second semicolon.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

// Trims and folds the label, then scans the table for an exact match, so Latin1 gives
// windows-1252.
std::optional<std::string> encoding_for_label(std::string_view label) {
  std::string l = ascii_lower(trim_ascii_ws(label));
  for (const auto& g : kLabels)
    for (const char* x : g.labels)
      if (l == x) return std::string(g.encoding);
  return std::nullopt;
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  std::string encoding = "utf-8";
  // A byte-order mark is cut off before decoding so that it does not turn up in the text as
  // U+FEFF.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    return utf8_lossy(bytes.substr(3));
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    return iconv_decode(bytes.substr(2), "utf-16be");
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    return iconv_decode(bytes.substr(2), "utf-16le");
  }
  if (auto label = content_type_charset(content_type))
    if (auto enc = encoding_for_label(*label)) encoding = *enc;
  if (encoding == "utf-8") return utf8_lossy(bytes);
  return iconv_decode(bytes, encoding);
}

}  // namespace tervia
