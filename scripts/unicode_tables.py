#!/usr/bin/env python3
"""Writes src/base/unicode_tables.cpp: the code point ranges that the escaper
and the display width need, taken from the Unicode Character Database.

    python3 scripts/unicode_tables.py            rewrite the file
    python3 scripts/unicode_tables.py --check    exit 1 if the file differs

Source: the system's ICU (libicuuc, read through ctypes; Debian 12 ships
ICU 72 = Unicode 15.0). Without ICU it falls back to Python's unicodedata
(Python 3.11 = Unicode 14.0). The file names the source and the Unicode
version it was made from; regenerate it when the source moves on.

Tables:
  escape  what the escaper writes out wherever it writes out control
          characters: general category Cf (invisible and bidirectional
          format characters), the Default_Ignorable_Code_Point property
          (drawn as nothing: U+3164 HANGUL FILLER, variation selectors,
          U+034F, the reserved ranges kept for future ignorables) and the
          line and paragraph separators (Zl, Zp: U+2028, U+2029), which
          break a line where no line feed shows.
  zero    display width 0: nonspacing and enclosing marks (Mn, Me), Cf
          except U+00AD SOFT HYPHEN (shown as a hyphen), and the Hangul
          medial vowels and final consonants (U+1160..U+11FF,
          U+D7B0..U+D7FF) that join the syllable before them.
  wide    display width 2: East Asian Width W or F, unless already zero.
Every other code point is one column wide. These are Markus Kuhn's wcwidth
rules, with the categories and widths of the Unicode version named above.
"""

import ctypes
import ctypes.util
import pathlib
import re
import sys

OUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "base" / "unicode_tables.cpp"
MAX = 0x110000

# Other_Default_Ignorable_Code_Point and Variation_Selector (PropList.txt),
# for the fallback source only: Python's unicodedata has no binary
# properties. Default_Ignorable_Code_Point is these with Cf, less White_Space
# and a few Cf that the escape table takes in any case, so the union below
# equals ICU's. Both lists are closed by Unicode's stability policy.
OTHER_IGNORABLE = [
    (0x034F, 0x034F),
    (0x115F, 0x1160),
    (0x17B4, 0x17B5),
    (0x2065, 0x2065),
    (0x3164, 0x3164),
    (0xFFA0, 0xFFA0),
    (0xFFF0, 0xFFF8),
    (0xE0000, 0xE0000),
    (0xE0002, 0xE001F),
    (0xE0080, 0xE00FF),
    (0xE01F0, 0xE0FFF),
]
VARIATION_SELECTORS = [(0x180B, 0x180D), (0x180F, 0x180F), (0xFE00, 0xFE0F), (0xE0100, 0xE01EF)]

# Hangul Jungseong and Jongseong: conjoining jamo, drawn inside the
# syllable block that precedes them.
HANGUL_ZERO = [(0x1160, 0x11FF), (0xD7B0, 0xD7FF)]


def icu_source():
    name = ctypes.util.find_library("icuuc")
    if not name:
        return None
    m = re.search(r"\.so\.(\d+)", name)
    if not m:
        return None
    lib = ctypes.CDLL(name)
    suffix = "_" + m.group(1)
    char_type = getattr(lib, "u_charType" + suffix)
    char_type.restype = ctypes.c_int8
    char_type.argtypes = [ctypes.c_int32]
    int_prop = getattr(lib, "u_getIntPropertyValue" + suffix)
    int_prop.restype = ctypes.c_int32
    int_prop.argtypes = [ctypes.c_int32, ctypes.c_int]
    binary_prop = getattr(lib, "u_hasBinaryProperty" + suffix)
    binary_prop.restype = ctypes.c_int8
    binary_prop.argtypes = [ctypes.c_int32, ctypes.c_int]
    version = (ctypes.c_uint8 * 4)()
    getattr(lib, "u_getUnicodeVersion" + suffix)(version)
    # ICU's UCharCategory and UEastAsianWidth numbers.
    cats = {6: "Mn", 7: "Me", 13: "Zl", 14: "Zp", 16: "Cf"}
    ea_wide = {3, 5}  # U_EA_FULLWIDTH, U_EA_WIDE
    uchar_east_asian_width = 0x1004
    uchar_default_ignorable_code_point = 5

    def category(c):
        return cats.get(char_type(c), "")

    def wide(c):
        return int_prop(c, uchar_east_asian_width) in ea_wide

    def ignorable(c):
        return bool(binary_prop(c, uchar_default_ignorable_code_point))

    label = "ICU %s (Unicode %d.%d.%d)" % (m.group(1), version[0], version[1], version[2])
    return label, category, wide, ignorable


def python_source():
    import unicodedata

    def category(c):
        return unicodedata.category(chr(c))

    def wide(c):
        return unicodedata.east_asian_width(chr(c)) in ("W", "F")

    extra = set()
    for a, b in OTHER_IGNORABLE + VARIATION_SELECTORS:
        extra.update(range(a, b + 1))

    def ignorable(c):
        return c in extra

    label = "Python %d.%d unicodedata (Unicode %s)" % (
        sys.version_info[0],
        sys.version_info[1],
        unicodedata.unidata_version,
    )
    return label, category, wide, ignorable


def ranges(points):
    out = []
    for c in points:
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def table(name, rs):
    lines = ["const CodePointRange %s[] = {" % name]
    lines += ["    {0x%04x, 0x%04x}," % (a, b) for a, b in rs]
    lines.append("};")
    return "\n".join(lines)


def accessor(function, array):
    return "std::span<const CodePointRange> %s() {\n  return %s;\n}" % (function, array)


def render():
    label, category, wide, ignorable = icu_source() or python_source()
    hangul = set()
    for a, b in HANGUL_ZERO:
        hangul.update(range(a, b + 1))
    escape, zero, two = [], [], []
    for c in range(MAX):
        cat = category(c)
        if cat in ("Cf", "Zl", "Zp") or ignorable(c):
            escape.append(c)
        if cat in ("Mn", "Me") or (cat == "Cf" and c != 0x00AD) or c in hangul:
            zero.append(c)
        elif wide(c):
            two.append(c)
    return "\n".join(
        [
            "// Generated by scripts/unicode_tables.py from %s. Do not edit." % label,
            "#include \"base/unicode_tables.h\"",
            "",
            "namespace zel::unicode {",
            "",
            "// clang-format off",
            table("kEscape", ranges(escape)),
            "",
            table("kZeroWidth", ranges(zero)),
            "",
            table("kWide", ranges(two)),
            "// clang-format on",
            "",
            accessor("EscapeRanges", "kEscape"),
            accessor("ZeroWidthRanges", "kZeroWidth"),
            accessor("WideRanges", "kWide"),
            "",
            "}  // namespace zel::unicode",
            "",
        ]
    )


def main():
    text = render()
    if sys.argv[1:] == ["--check"]:
        if OUT.read_text() != text:
            print("%s is out of date: run scripts/unicode_tables.py" % OUT, file=sys.stderr)
            return 1
        return 0
    OUT.write_text(text)
    print("wrote %s" % OUT)
    return 0


if __name__ == "__main__":
    sys.exit(main())
