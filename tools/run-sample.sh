#!/usr/bin/env bash
# The main job on a built-in sample history: builds the program, writes a
# synthetic model history (129 x 64 points, 35 eta levels, 8 steps, packing
# density 4) into a work folder, runs nephrun on it, summarises the result and
# prints commands to run next (each runs as printed, and again).
#   tools/run-sample.sh [WORK-FOLDER]      (default: sample-run in the source tree)
# The work folder must be new or empty, or one this script or nephrun-sample
# made before (marked by its file .nephrun-sample, which lists what they
# made): then only the files the mark lists are replaced, all together when
# the run has ended. Any other folder, a folder another run is writing, or a
# file name of the run taken there by a file the mark does not list, is
# refused, status 1, untouched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/owned-folder.sh"
work=${1:-$root/sample-run}
# The files of a run folder, from the history's own table.
folder=$(folder_command run-sample.sh) || exit 1
fact() { "$folder" history "$@"; }
read -ra inputs <<<"$(fact inputs)"
read -ra outputs <<<"$(fact outputs)"
read -ra card_files <<<"$(fact card-files)"
shared_cards=$(fact shared-cards)
cards=$(fact cards)
clds=$(fact file 11) icld=$(fact file 12) gc=$(fact file 9) lnsp=$(fact file 3)
# What the run makes: the history, the program's outputs, its log, and the
# card files it leaves.
claim_folder "$work" .nephrun-sample run-sample.sh "${inputs[@]}" "$shared_cards" "${outputs[@]}" nephrun.log \
  "${card_files[@]}"
work=$(cd "$work" && pwd)

cd "$root"
tools/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target nephrun nephrun-sample reclist rec2nc recplot _nephrun >/dev/null

build/bin/nephrun-sample --grid 129x64 --levels 35 --coord ETA --steps 8 --density 4 "$claimed_tmp"

cd "$claimed_tmp"
# Units 1 2 3 7 8 9, then 11 ... 22, then "_" for unit 5 (the cards come from
# Input_Cards) and the log file for unit 6.
status=0
"$root/build/bin/nephrun" "${inputs[@]}" "${outputs[@]}" _ nephrun.log || status=$?
# The run's files, its log above all, go into the work folder whatever its
# end.
cd "$work"
commit_folder

echo "work folder: $work"
echo "log:         $work/nephrun.log"
echo "outputs:     ${outputs[*]}"
tail -n 2 nephrun.log
if [ "$status" -ne 0 ]; then
  echo "nephrun failed (exit status $status)" >&2
  exit "$status"
fi
"$root/build/bin/nephrun-sample" --summary "$clds"
# What to do next, each line a command that runs as it is, and again: the
# run once more names its cards (Ftn_Unit_5, the section it took out of
# Input_Cards) at position 19, so that it reads them whole and gives the
# same outputs. Names are quoted for the shell.
q() { printf '%q' "$1"; }
bin=$root/build/bin
echo "next: cd $(q "$work") && $(q "$bin/nephrun") ${inputs[*]} ${outputs[*]} $cards nephrun.log"
echo "      $(q "$bin/rec2nc") $(q "$work")/*.rec -o $(q "$work/nephrun.nc") --cards $(q "$work/$cards")"
echo "      $(q "$bin/recplot") $(q "$work/$clds") --name $(fact name 11) --gc $(q "$work/$gc") -o $(q "$work/clds.png")"
echo "      $(q "$bin/recplot") $(q "$work/$icld") --name $(fact name 12) --section --all-steps -o $(q "$work/icld_section.png")"
echo "      cd $(q "$work") && PYTHONPATH=$(q "$root/build/python") /usr/bin/python3 -c \"import nephrun; print(nephrun.open_dataset(['$lnsp', '$icld'], cards='$cards'))\""
