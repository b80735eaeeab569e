#!/usr/bin/python3
"""Rules on where things are written in the sources.

history-facts: the units and their files, the record names of the fields
and the columns of the control cards have one home, src/history; the
program, the chunk driver, the tools and the Python package take them from
there. The check reads their sources (comments left out: they may name
what the code does) and prints every line that writes one of those facts
itself:

  - a record name of the history as a literal ("TEMP", " TCV", "  GC", ...);
  - the file of a unit as a literal ("temp.rec", ...);
  - a unit number handed to a unit routine (connect_unit(3, ...),
    rdbuf(2, ...), getfld2(1, ...), getfld2({.nf = 1, ...})) or the input
    units as a list;
  - a card column: a card field read at literal columns, the block bound
    formula 11 + 5n, or a real field written by hand with %10.1f;
  - in a shell script (*.sh), where words need no quotes, also a record
    name or a unit's file as a bare word ("clds.rec", "--name CLDS"), a list
    of the files' stems ("temp shum lnsp"), the card unit's file
    (Ftn_Unit_5), a unit's file in a chunk's folder (u11), or the units as
    lists of numbers (1 2 3 7 8 9, 11 ... 22, seq 11 22, {11..22}).

A script's line that needs a fact no built program prints yet is listed in
AWAITING_A_COMMAND with what it needs; such a line is not reported while it
stays as listed, and an entry that matches no line found is reported.

private-headers: a folder's private header (internal.h) holds pieces
shared by that folder's own sources; code of any other folder, the tests'
included, uses the folder's public header instead. The check prints every
include that breaks the rule.

jobctl-layers: src/jobctl is three layers, each using only its own and the
ones below: the text layouts (textfmt, namewords), the units (seqfile,
units, thread_role), the ends of the run (banner, xit, held_end,
run_end_hook, layout_ends, jclpnt). A layout that cannot format gives a
value the caller ends on; a unit reports its failure through a value or a
hook the ends register. The check prints every include of src/jobctl that
runs back up a layer, and every file of src/jobctl in no layer.

  tools/source-rules.py history-facts|private-headers|jobctl-layers [ROOT]
      exit status 0: nothing found; 1: found
  tools/source-rules.py self-test   the facts' patterns and the layers' rule on
                                    lines made to match
"""
import pathlib
import re
import sys

# Where the facts' users live; the record library and the job control lie
# below the history and name no field of it.
SCANNED = ("src/main", "src/chunks", "tools", "bench", "python/nephrun", "python/src")
SUFFIXES = {".cc", ".h", ".py", ".sh"}

NAMES = ("TEMP", "SHUM", "LNSP", "PBLT", " TCV", "  GC", "CLDS", "ICLD", "TLWC", "IEMI", "ITAC", "ZTAC", "LWCD",
         "RADE", " RHC")
FILES = ("temp", "shum", "lnsp", "pblt", "tcv", "gc", "clds", "icld", "tlwc", "iemi", "itac", "ztac", "lwcd",
         "rade", "rhc", "bcld", "btac", "bemi")
UNIT_ROUTINES = ("connect_unit", "close_unit", "rewind_unit", "unit_file", "rdbuf", "rdskip", "getfld2", "putfld2",
                 "recget", "recput", "filev", "fbuffin")

PATTERNS = (
    ("a record name", re.compile(r"""["'](?:%s)["']""" % "|".join(re.escape(n) for n in NAMES))),
    ("a unit's file", re.compile(r"""["'/](?:%s)\.rec["']""" % "|".join(FILES))),
    ("a unit number", re.compile(r"\b(?:%s)\(\s*-?(?:[1-9]|1\d|2[0-2])\s*[,)]" % "|".join(UNIT_ROUTINES))),
    ("a unit number", re.compile(r"\bgetfld2\(\s*\{\s*\.nf\s*=\s*-?(?:[1-9]|1\d|2[0-2])\s*[,}]")),
    ("the input units", re.compile(r"\{\s*1,\s*2,\s*3,\s*7,\s*8,\s*9\s*\}")),
    ("a card column",
     re.compile(r"\b(?:card_int|card_real|integer_at|real_at|columns)\(\s*(?:\w+,\s*)?\d+,\s*\d+\s*\)")),
    ("a card column", re.compile(r"\b11 \+ 5 \*")),
    ("a card column", re.compile(r"%10\.1f")),
)

# In a shell script a word needs no quotes: the names and files as bare
# words, a list of the units' file stems, the card unit's file, a unit's file
# in a chunk's folder (uNN), and the units as lists of numbers.
_STEMS = "|".join(FILES)
SHELL_PATTERNS = (
    ("a record name", re.compile(r"(?<![\w${-])(?:%s)(?![\w=-])" % "|".join(n.strip() for n in NAMES))),
    ("a unit's file", re.compile(r"(?<![\w.-])(?:%s)\.rec\b" % _STEMS)),
    ("the units' files", re.compile(r"(?<![\w${./-])(?:%s)\s+(?:%s)(?![\w.-])" % (_STEMS, _STEMS))),
    ("a unit's file", re.compile(r"\bFtn_Unit_\d+")),
    ("a unit's file", re.compile(r"(?<![\w-])u(?:0[1-9]|1\d|2[0-2])(?![\w])")),
    ("the input units", re.compile(r"(?<![\w.])1[\s,]+2[\s,]+3[\s,]+7[\s,]+8[\s,]+9(?![\w.])")),
    ("the output units", re.compile(r"(?<![\w.])11\s*(?:\.\.\.?|\s)\s*22(?![\w.])")),
)


def shell_code_of(line):
    """A shell line without its comment: a '#' that begins a word outside
    quotes ("$#", "${#a[@]}" and "a#b" begin none)."""
    out, quote, i = [], None, 0
    while i < len(line):
        c = line[i]
        if quote == "'":
            if c == "'":
                quote = None
        elif c == "\\" and i + 1 < len(line):
            out.append(c)
            i += 1
            c = line[i]
        elif quote == '"':
            if c == '"':
                quote = None
        elif c in "\"'":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t;&|()<>"):
            break
        out.append(c)
        i += 1
    return "".join(out)


def code_of(line, suffix):
    """The line without its comment."""
    if suffix == ".py":
        return re.sub(r"(^|\s)#.*", "", line)
    if suffix == ".sh":
        return shell_code_of(line)
    out, quote, i = [], None, 0
    while i < len(line):
        c = line[i]
        if quote:
            out.append(c)
            if c == "\\" and i + 1 < len(line):
                out.append(line[i + 1])
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
            out.append(c)
        elif line.startswith("//", i):
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)


def fact_lines(path, text):
    """(line number, what, line) of every line of `text` that writes a fact."""
    suffix = path.suffix
    patterns = PATTERNS + SHELL_PATTERNS if suffix == ".sh" else PATTERNS
    found = []
    docstring = False  # inside a Python docstring, which is prose
    for number, line in enumerate(text.splitlines(), 1):
        if suffix == ".py" and (docstring or line.lstrip().startswith('"""')):
            # A line that opens or closes a docstring has one mark of three
            # quotes; a docstring of one line has two.
            if line.count('"""') % 2 == 1:
                docstring = not docstring
            continue
        code = code_of(line, suffix)
        for what, pattern in patterns:
            if pattern.search(code):
                found.append((number, what, line))
                break
    return found


def findings(path, text):
    return [f"{path}:{number}: {what}: {line.strip()}" for number, what, line in fact_lines(path, text)]


PRIVATE = "internal.h"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def private_includes(root):
    found = []
    for top in ("src", "tools", "python", "tests", "fuzz", "bench"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cc", ".h") or not path.is_file():
                continue
            own = path.parent.name
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                included = pathlib.PurePosixPath(m.group(1))
                folder = included.parent.name if included.parent.name else own
                if included.name == PRIVATE and (folder != own or top not in ("src", "tools")):
                    found.append(f"{path.relative_to(root)}:{number}: {line.strip()}")
    return found


JOBCTL_LAYERS = (
    ("the text layouts", ("textfmt", "namewords")),
    ("the units", ("seqfile", "units", "thread_role")),
    ("the ends", ("banner", "xit", "held_end", "run_end_hook", "layout_ends", "jclpnt")),
)


def jobctl_layer(stem):
    """The layer number of a file of src/jobctl by its name, None outside them."""
    for number, (_, stems) in enumerate(JOBCTL_LAYERS):
        if stem in stems:
            return number
    return None


def upward_include(stem, line):
    """What is wrong with an include line of the jobctl file `stem`, or None."""
    m = INCLUDE.match(line)
    if not m or not m.group(1).startswith("jobctl/"):
        return None
    target = pathlib.PurePosixPath(m.group(1)).stem
    own, theirs = jobctl_layer(stem), jobctl_layer(target)
    if theirs is None:
        return f"{target} is in no layer"
    if theirs > own:
        return f"{JOBCTL_LAYERS[own][0]} include {JOBCTL_LAYERS[theirs][0]}"
    return None


def jobctl_layers(root):
    found = []
    for path in sorted((root / "src/jobctl").iterdir()):
        if path.suffix not in (".cc", ".h"):
            continue
        rel = path.relative_to(root)
        if jobctl_layer(path.stem) is None:
            found.append(f"{rel}: in no layer")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            what = upward_include(path.stem, line)
            if what:
                found.append(f"{rel}:{number}: {what}: {line.strip()}")
    return found


# Lines of the scripts that write a fact because no built program prints it
# yet, each as written (stripped) with what it needs; they go once a command
# gives the fact.
AWAITING_A_COMMAND = {}


def unawaited(path, lines, awaiting):
    """Findings of the fact lines (number, what, line) of `path` not awaiting
    a command, and the awaiting entries no fact line matches."""
    found, matched = [], set()
    for number, what, line in lines:
        if line.strip() in awaiting:
            matched.add(line.strip())
        else:
            found.append(f"{path}:{number}: {what}: {line.strip()}")
    found += [f"{path}: listed as awaiting a command but no longer found (drop it): {line}"
              for line in awaiting if line not in matched]
    return found


def history_facts(root):
    found, scanned = [], set()
    for folder in SCANNED:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in SUFFIXES and path.is_file() and path.resolve() != pathlib.Path(__file__).resolve():
                rel = path.relative_to(root)
                scanned.add(rel.as_posix())
                lines = fact_lines(rel, path.read_text(encoding="utf-8"))
                found += unawaited(rel, lines, AWAITING_A_COMMAND.get(rel.as_posix(), {}))
    for name, awaiting in AWAITING_A_COMMAND.items():
        if name not in scanned:
            found += unawaited(name, [], awaiting)
    return found


def self_test():
    caught = [
        'write_field(3, g, "LNSP", step, 1, o);',
        'buf[kLabelName] = nc4to8("  GC");',
        'args.push_back(dir + "/temp.rec");',
        "connect_unit(3, path, UnitForm::Binary);",
        "rdbuf(2, buf, length, ok);",
        "getfld2({.nf = 1, .kind = -1, .nstep = -1, .name = 0, .level = -1}, into, ok);",
        "const integer units[6] = {1, 2, 3, 7, 8, 9};",
        "s.lay = card_int(card, 11, 15);",
        "head = first.columns(1, 10);",
        "const int from = static_cast<int>(11 + 5 * n);",
        'std::snprintf(plid, sizeof plid, "%10.1f", o.plid);',
    ]
    passed = [
        '// the step\'s "LNSP" record on unit 3',
        "connect_unit(unit::kSurfacePressure, path, UnitForm::Binary);",
        "rdbuf(unit, buf, length, ok);",
        "getfld2({.nf = unit, .kind = -1, .nstep = -1, .name = 0, .level = -1}, into, ok);",
        "s.lay = card_int(card, card::kLay.from, card::kLay.to);",
        'const std::string which = "\\"PBLT\\" and \\" TCV\\"";',
    ]
    wrong = [line for line in caught if not findings(pathlib.Path("x.cc"), line)]
    wrong += [line for line in passed if findings(pathlib.Path("x.cc"), line)]
    # Shell scripts.
    caught_sh = [
        "inputs=(temp.rec shum.rec lnsp.rec pblt.rec tcv.rec gc.rec)",
        '"$bin/nephrun-sample" --summary "$work/clds.rec"',
        'for f in temp shum lnsp; do ln -s "../history/$f.rec" "$dir/$f.rec"; done',
        "for u in 1 2 3 7 8 9; do",
        "for u in $(seq 11 22); do",
        'for u in {11..22}; do cp "$work/chunk-001/u$u" .; done',
        'cmp "$work/chunk-001/result/u11" clouds',
        '"$bin/recplot" total --name CLDS -o total.png',
        'name="  GC"',
        '"$bin/rec2nc" *.rec -o out.nc --cards Ftn_Unit_5',
        'echo "$#" CLDS',
        "name=a#CLDS",
        "printf '%10.1f' \"$plid\"",
    ]
    passed_sh = [
        "# Units 1 2 3 7 8 9, then 11 ... 22 (clds.rec, Ftn_Unit_5)",
        'echo "${#files[@]} files"  # clds.rec and CLDS among them',
        "records=(*.rec)",
        'tmp=$(mktemp -d) TEMP=$TMPDIR; echo "$TEMP ${TEMP}"',
        "for k in 1 2 3; do sleep 0.1; done",
        "make -j 11 && du -u11",
        "  --gc-constant 1 --temp t.nc",
    ]
    wrong += [line for line in caught_sh if not findings(pathlib.Path("x.sh"), line)]
    wrong += [line for line in passed_sh if findings(pathlib.Path("x.sh"), line)]
    # A line awaiting a command is passed while it stays as listed; an entry
    # that matches none is reported.
    script = "inputs=(temp.rec shum.rec)\noutputs=(clds.rec)\n"
    awaited = unawaited("x.sh", fact_lines(pathlib.Path("x.sh"), script),
                        {"inputs=(temp.rec shum.rec)": "why", "gone=(lnsp.rec)": "why"})
    if len(awaited) != 2 or "outputs=(clds.rec)" not in awaited[0] or "gone=(lnsp.rec)" not in awaited[1]:
        wrong.append(f"the lines awaiting a command: {awaited}")
    # The layers: (file, include line, whether it runs back up).
    layered = [
        ("textfmt", '#include "jobctl/xit.h"', True),
        ("namewords", '#include "jobctl/units.h"', True),
        ("units", '#include "jobctl/held_end.h"', True),
        ("seqfile", '#include "jobctl/no_such_file.h"', True),
        ("units", '#include "jobctl/seqfile.h"', False),
        ("units", '#include "jobctl/textfmt.h"', False),
        ("xit", '#include "jobctl/units.h"', False),
        ("held_end", ' #  include "jobctl/xit.h"', False),
        ("textfmt", '#include "common/numeric.h"', False),
    ]
    wrong += [f"{stem}: {line}" for stem, line, up in layered if (upward_include(stem, line) is not None) != up]
    for line in wrong:
        print(f"source-rules.py: the patterns misjudge: {line}", file=sys.stderr)
    return 1 if wrong else 0


CHECKS = {
    "history-facts": (history_facts, "lines write a fact of src/history themselves"),
    "private-headers": (private_includes, f"includes of another folder's {PRIVATE}"),
    "jobctl-layers": (jobctl_layers, "includes of src/jobctl that run back up a layer, or files in no layer"),
}


def main(argv):
    if argv[1:] == ["self-test"]:
        return self_test()
    if len(argv) not in (2, 3) or argv[1] not in CHECKS:
        print(f"usage: source-rules.py {'|'.join(CHECKS)} [ROOT] | self-test", file=sys.stderr)
        return 2
    check, what = CHECKS[argv[1]]
    root = pathlib.Path(argv[2] if len(argv) > 2 else pathlib.Path(__file__).resolve().parent.parent)
    found = check(root)
    for line in found:
        print(line)
    if found:
        print(f"source-rules.py: {argv[1]}: {len(found)} {what}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
