#!/usr/bin/env python3
"""Writes help.rtf (code page 1251, the RTF the help window reads) from the manual's source help.txt.

Source lines: "= " title, "# " section heading, "> " sub-heading, "1. " numbered step, "* " bulleted
note, anything else a paragraph; **text** is bold. Numbered steps restart after any other line.
"""
import pathlib
import re

HERE = pathlib.Path(__file__).resolve().parent


def escape(text: str) -> str:
    out = []
    for ch in text:
        if ch in '\\{}':
            out.append('\\' + ch)
        elif ord(ch) < 0x80:
            out.append(ch)
        else:
            try:
                b = ch.encode('cp1251')[0]
                out.append("\\'%02x" % b)
            except UnicodeEncodeError:
                out.append('\\u%d?' % (ord(ch) if ord(ch) < 0x8000 else ord(ch) - 0x10000))
    return ''.join(out)


def inline(text: str) -> str:
    parts = re.split(r'\*\*(.+?)\*\*', text)
    return ''.join('{\\b %s}' % escape(p) if i % 2 else escape(p) for i, p in enumerate(parts))


def main() -> None:
    lines = (HERE / 'help.txt').read_text(encoding='utf-8').splitlines()
    rtf = ['{\\rtf1\\ansi\\ansicpg1251\\deff0\\deflang1049',
           '{\\fonttbl{\\f0\\fswiss\\fcharset204 Arial;}{\\f1\\fnil\\fcharset2 Symbol;}}',
           '{\\colortbl ;\\red0\\green0\\blue128;}',
           '\\viewkind4\\uc1']
    number = 0
    for line in lines:
        if not line.strip():
            continue
        m = re.match(r'(\d+)\. (.*)', line)
        if m:
            number += 1
            rtf.append('{\\pntext\\f0 %d.\\tab}\\pard{\\*\\pn\\pnlvlbody\\pnf0\\pnindent360\\pnstart1\\pndec'
                       '{\\pntxta.}}\\fi-360\\li720\\sa40\\plain\\f0\\fs20 %s\\par' % (number, inline(m.group(2))))
            continue
        number = 0
        if line.startswith('= '):
            rtf.append('\\pard\\qc\\sa160\\plain\\f0\\fs28\\b %s\\par' % inline(line[2:]))
        elif line.startswith('# '):
            rtf.append('\\pard\\sb160\\sa80\\plain\\f0\\fs24\\b %s\\par' % inline(line[2:]))
        elif line.startswith('> '):
            rtf.append('\\pard\\sb80\\sa40\\plain\\f0\\fs20\\b\\i %s\\par' % inline(line[2:]))
        elif line.startswith('* '):
            rtf.append("{\\pntext\\f1\\'b7\\tab}\\pard{\\*\\pn\\pnlvlblt\\pnf1\\pnindent360{\\pntxtb\\'b7}}"
                       '\\fi-360\\li720\\sa40\\plain\\f0\\fs20 %s\\par' % inline(line[2:]))
        else:
            rtf.append('\\pard\\sb40\\sa80\\plain\\f0\\fs20 %s\\par' % inline(line))
    rtf.append('}')
    (HERE / 'help.rtf').write_bytes(('\r\n'.join(rtf) + '\r\n').encode('ascii'))


if __name__ == '__main__':
    main()
