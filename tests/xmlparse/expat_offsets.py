#!/usr/bin/env python3
"""Writes XML fixtures in many encodings and, for each, the byte offsets Python's expat reports.

usage: expat_offsets.py OUTDIR
For every fixture NAME: OUTDIR/NAME.xml (the document's bytes) and OUTDIR/NAME.exp, one line per
element event in document order: "S <offset of the start tag's '<'> <written attributes>" and
"E <offset> <end>", where E is the '<' of an end tag (its end just past its name, or past its '>'
when that follows the name), or the byte after "/>" of an empty element (end "-"); an element from
an entity's text has both at the '&' of its reference (end "-"). OUTDIR/list names the fixtures.

expat reads UTF-8, UTF-16 and ISO-8859-1 itself; those documents are parsed as they are. Other
encodings are decoded with Python's codecs, parsed by expat as UTF-8, and each offset is mapped
back to the original bytes (the length of the encoded text before it, plus the byte-order mark).
"""
import os
import sys
import xml.parsers.expat as expat

TEMPLATE = """<?xml version="1.0" encoding="{enc}"?>
<!-- a comment with <tags> inside -->
<?pi some <data> ?>
<doc id="1" label='{t}'>
  <item  n="a&amp;b" k = "v">{t}</item>
  <empty/>
  <empty x="1" />
  <![CDATA[ <not a tag> ]]>
  <nested><a><b q='{t}'>{t}</b></a></nested >
  <sp:el xmlns:sp="urn:x" sp:at="{t}">&lt;&#x41;{t}</sp:el>
</doc>
"""

# name, declared encoding, Python codec, byte-order mark, sample text
CASES = [
    ("utf8", "UTF-8", "utf-8", b"", "\u00e9\u65e5\u672c\u0416\U0001F600"),
    ("utf8_bom", "UTF-8", "utf-8", b"\xef\xbb\xbf", "\u00e9\u65e5\u672c\u0416"),
    ("utf16le_bom", "UTF-16", "utf-16-le", b"\xff\xfe", "\u00e9\u65e5\u672c\u0416\U0001F600"),
    ("utf16be_bom", "UTF-16", "utf-16-be", b"\xfe\xff", "\u00e9\u65e5\u672c\u0416"),
    ("utf16le", "UTF-16LE", "utf-16-le", b"", "\u00e9\u0416"),
    ("utf16be", "UTF-16BE", "utf-16-be", b"", "\u00e9\u0416"),
    ("utf32le_bom", "UTF-32", "utf-32-le", b"\xff\xfe\x00\x00", "\u00e9\u65e5\U0001F600"),
    ("utf32be_bom", "UTF-32", "utf-32-be", b"\x00\x00\xfe\xff", "\u00e9\u65e5"),
    ("ucs4be", "ISO-10646-UCS-4", "utf-32-be", b"", "\u00e9\u65e5"),
    ("latin1", "ISO-8859-1", "latin-1", b"", "\u00e9\u00e0\u00fc\u00ff"),
    ("latin5", "ISO-8859-5", "iso8859-5", b"", "\u0416\u0438\u0437\u043d\u044c"),
    ("latin2", "ISO-8859-2", "iso8859-2", b"", "\u0161\u010d\u0159"),
    ("koi8r", "KOI8-R", "koi8-r", b"", "\u0416\u0438\u0437\u043d\u044c"),
    ("shiftjis", "Shift_JIS", "shift_jis", b"", "\u65e5\u672c\u8a9e\u30bd\u8868\uff71"),
    ("ebcdic037", "IBM037", "cp037", b"", "\u00e9\u00e0\u00fc"),
    ("ebcdic500", "IBM500", "cp500", b"", "\u00e9\u00e0[]"),
]

NATIVE = {"utf-8", "utf-16-le", "utf-16-be", "latin-1"}

# Line ends and what a reader counts by lines and columns: tags over several lines, CR LF and
# lone CR (each one line end), NEL and LINE SEPARATOR (no line ends in XML 1.0), tabs, and
# characters beyond 0xFFFF (two 16-bit units) before a tag on its line; markup characters in a
# value, in text, in a comment and in a processing instruction within the root.
LINES_TEMPLATE = """<?xml version="1.0" encoding="{enc}"?>
<!-- first
 comment -->
<doc
  id="1"
  label='{t}'>
\t<item n="a">{t}</item
  ><empty
  /><empty x="{t}/>"
\t/>{t} > x<!-- <b> in content --><?pi <x/> ?><nested><a><b q="{t}"
>{t}
</b></a></nested
></doc>
"""

# name, line end, declared encoding, Python codec, byte-order mark, sample text
LINE_CASES = [
    ("utf8_crlf", "\r\n", "UTF-8", "utf-8", b"", "\u00e9\u0085\u2028\U0001F600x"),
    ("utf8_cr", "\r", "UTF-8", "utf-8", b"\xef\xbb\xbf", "\u65e5\u0085\U0001F600\u2028"),
    ("utf16le_crlf", "\r\n", "UTF-16", "utf-16-le", b"\xff\xfe", "\u00e9\u0085\U0001F600\u2028"),
    ("utf16be_cr", "\r", "UTF-16BE", "utf-16-be", b"", "\U0001F600\u0085"),
    ("ucs4be_crlf", "\r\n", "ISO-10646-UCS-4", "utf-32-be", b"", "\u00e9\U0001F600\u2028"),
    ("latin1_cr", "\r", "ISO-8859-1", "latin-1", b"", "\u00e9\u0085\u00ff"),
    ("ascii_crlf", "\r\n", "US-ASCII", "ascii", b"", "plain"),
]

# XML 1.1 line ends: NEL ({n}) and LINE SEPARATOR ({l}) are white space inside tags, also after
# CR. expat reads XML 1.0 only: it gets the same document with each of them written as as many
# bytes of blanks (and version 1.0), so every offset stays where it is in the original bytes.
LINES11_TEMPLATE = """<?xml version="1.1" encoding="{enc}"?>{n}<doc{n}id="1"{l}label='{t}'{n}>{n}\
<item{l}n="a"\r{n}k='b'{l}/><item{n}>{t}{l}</item{n}><empty{l}x="{t}"{n}{l}/>{t}<item{n}></item{l}\r{n}>\
<empty{n}/><item\t{l}n="1"{n}k='2'{n}></item></doc{n}>{n}"""

# name, declared encoding, Python codec, byte-order mark, sample text; NEL and LINE SEPARATOR
# where the encoding has them (ISO-8859-1 has NEL only)
LINES11_CASES = [
    ("v11_utf8", "UTF-8", "utf-8", b"", "\u00e9\u65e5", "\u0085", "\u2028"),
    ("v11_utf8_bom", "UTF-8", "utf-8", b"\xef\xbb\xbf", "\u0416", "\u2028", "\u0085"),
    ("v11_latin1", "ISO-8859-1", "latin-1", b"", "\u00e9\u00ff", "\u0085", "\u0085"),
    ("v11_utf16le_bom", "UTF-16", "utf-16-le", b"\xff\xfe", "\u00e9\U0001F600", "\u0085", "\u2028"),
    ("v11_utf16be", "UTF-16BE", "utf-16-be", b"", "\u65e5", "\u2028", "\u0085"),
    ("v11_ucs4be", "ISO-10646-UCS-4", "utf-32-be", b"", "\u00e9", "\u2028", "\u0085"),
]

# Elements from an internal entity (expat puts their start and end at the reference), with the
# same reference first inside a comment, a processing instruction and a CDATA section between the
# last tag and the reference, at document level and inside an element.
ENTITY_TEMPLATE = """<?xml version="1.0" encoding="{enc}"?>
<!DOCTYPE r [
<!ELEMENT r ANY><!ELEMENT x ANY><!ATTLIST x a CDATA #IMPLIED><!ATTLIST r d CDATA 'dflt'>
<!ENTITY e "<x a='{t}'>{t}<x/></x>">
<!ENTITY f "&e;{t}">
]>
<r><!-- &e; -->&e;<?pi &e; ?>&e;<![CDATA[ &e; ]]>&e;{t}<x><!-- &f; &e; --><?p &e;?>&f;</x>
<!--&e;--><![CDATA[&e;]]><?q &e;?>&e; &e;</r>
"""

# name, declared encoding, Python codec, byte-order mark, sample text
ENTITY_CASES = [
    ("entity_utf8", "UTF-8", "utf-8", b"", "\u00e9\u65e5"),
    ("entity_utf16le_bom", "UTF-16", "utf-16-le", b"\xff\xfe", "\u00e9\u65e5"),
    ("entity_latin1", "ISO-8859-1", "latin-1", b"", "\u00e9\u00ff"),
    ("entity_ucs4be", "ISO-10646-UCS-4", "utf-32-be", b"", "\u00e9"),
]


def offsets(data, text_utf8=None, mapper=None):
    events = []
    p = expat.ParserCreate("UTF-8") if text_utf8 is not None else expat.ParserCreate()
    p.specified_attributes = True

    def start(name, attrs):
        events.append(["S", p.CurrentByteIndex, name, len(attrs)])

    def end(name):
        events.append(["E", p.CurrentByteIndex, name, 0])

    p.StartElementHandler = start
    p.EndElementHandler = end
    p.Parse(text_utf8 if text_utf8 is not None else data, True)
    if mapper:
        for e in events:
            e[1] = mapper(e[1])
    return events


def write(outdir, name, data, events, names, codec):
    """The third field of a start is its count of written attributes; of an end tag (not an empty
    element, nor one from an entity: "-") the position just past its name, or past its '>' when
    that follows the name directly."""
    with open(os.path.join(outdir, name + ".xml"), "wb") as f:
        f.write(data)
    with open(os.path.join(outdir, name + ".exp"), "w") as f:
        for kind, off, element, count in events:
            third = str(count)
            if kind == "E":
                third = "-"
                if data.startswith("</".encode(codec), off):
                    name_end = off + len(("</" + element).encode(codec))
                    gt = ">".encode(codec)
                    third = str(name_end + len(gt) if data.startswith(gt, name_end) else name_end)
            f.write("%s %d %s\n" % (kind, off, third))
    names.append(name)


def mapped_events(text, codec, bom):
    utf8 = text.encode("utf-8")

    def to_original(utf8_offset):
        chars = len(utf8[:utf8_offset].decode("utf-8"))
        return len(bom) + len(text[:chars].encode(codec))

    return offsets(None, utf8, to_original)


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    names = []

    # expat reads for_expat (of the same length in bytes) in place of text when it is given.
    def emit(name, text, codec, bom, for_expat=None):
        data = bom + text.encode(codec)
        read = text if for_expat is None else for_expat
        assert len(bom + read.encode(codec)) == len(data)
        if codec in NATIVE and (bom or not codec.startswith("utf-16")):
            events = offsets(bom + read.encode(codec))
        else:
            events = mapped_events(read, codec, bom)
        write(outdir, name, data, events, names, codec)

    for name, enc, codec, bom, sample in CASES:
        emit(name, TEMPLATE.format(enc=enc, t=sample), codec, bom)
    for name, nl, enc, codec, bom, sample in LINE_CASES:
        emit(name, LINES_TEMPLATE.format(enc=enc, t=sample).replace("\n", nl), codec, bom)
    for name, enc, codec, bom, sample, nel, ls in LINES11_CASES:
        text = LINES11_TEMPLATE.format(enc=enc, t=sample, n=nel, l=ls)
        as10 = text.replace('version="1.1"', 'version="1.0"')
        for c in set((nel, ls)):
            as10 = as10.replace(c, " " * (len(c.encode(codec)) // len(" ".encode(codec))))
        emit(name, text, codec, bom, as10)
    for name, enc, codec, bom, sample in ENTITY_CASES:
        emit(name, ENTITY_TEMPLATE.format(enc=enc, t=sample), codec, bom)
    # Larger than any reader or engine buffer: 10,000 elements, over 1 MB.
    items = "".join('  <item n="%d" label="\u00e9l\u00e9ment %d">%s</item>\n' % (i, i, "x\u65e5" * 40)
                    for i in range(10000))
    big = '<?xml version="1.0" encoding="UTF-8"?>\n<doc>\n' + items + "</doc>\n"
    data = big.encode("utf-8")
    assert len(data) > 1 << 20
    write(outdir, "big_utf8", data, offsets(data), names, "utf-8")
    big16 = big.replace('encoding="UTF-8"', 'encoding="UTF-16"')
    data = b"\xff\xfe" + big16.encode("utf-16-le")
    write(outdir, "big_utf16", data, offsets(data), names, "utf-16-le")
    with open(os.path.join(outdir, "list"), "w") as f:
        f.write("\n".join(names) + "\n")


if __name__ == "__main__":
    main()
