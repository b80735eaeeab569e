# Folders a script is given to write into (sourced by the scripts), by the
# rule of the tools that write a set of files (src/common/file_set.h, through
# the command nephrun-folder). A script writes only into a folder that does
# not exist yet, is empty, or holds the script's mark: a file that lists what
# it made there. Any other folder is the user's and is refused untouched.
# The script holds the folder's lock for its whole run: a second writer
# refuses, naming it. It writes its files into a temporary folder in the
# folder and moves them in at its end; only the names the mark lists are
# replaced, and a name taken by anything else refuses the run untouched.
#
#   claim_folder DIR MARK WHO NAME...
#     (DIR relative to the current folder) refuses (status 1, the reason on
#     standard error) a DIR that is not a folder, a folder that holds files
#     but not MARK, a folder another run holds, or a NAME taken in DIR by an
#     entry MARK does not list; else makes DIR and sets claimed_tmp to the
#     folder the script writes its NAMEs in (files or folders). WHO names the
#     script in messages.
#   commit_folder
#     moves the NAMEs found in claimed_tmp into DIR (a NAME the script did not
#     make takes the previous one's place away as well) and writes MARK with
#     them. A script that ends without it leaves DIR as it was.
#
#   folder_command WHO
#     prints the path of nephrun-folder: $NEPHRUN_FOLDER when set, else
#     build/bin/nephrun-folder of this source tree (built when missing or
#     out of date). Its "history" command gives a script the files of a run
#     folder and the units' record names.

folder_command() {
  local who=$1
  if [ -n "${NEPHRUN_FOLDER:-}" ]; then
    echo "$NEPHRUN_FOLDER"
    return
  fi
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ ! -f "$root/build/build.ninja" ]; then
    cmake -S "$root" -B "$root/build" -G Ninja >/dev/null || { echo "$who: cannot build nephrun-folder" >&2; exit 1; }
  fi
  cmake --build "$root/build" --target nephrun-folder >/dev/null ||
    { echo "$who: cannot build nephrun-folder" >&2; exit 1; }
  echo "$root/build/bin/nephrun-folder"
}

claim_folder() {
  local dir=$1 mark=$2 who=$3
  shift 3
  # Absolute: the script may change folder before it commits.
  case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
  claimed_bin=$(folder_command "$who") || exit 1
  local lock
  lock=$("$claimed_bin" claim "$dir" "$mark" "$who") || exit 1
  # The lock is taken on a descriptor of this shell: it lasts until the
  # script and every command it started have ended, however they end.
  exec {claimed_fd}<>"$lock"
  claimed_tmp=$("$claimed_bin" lock "$claimed_fd" $$ "$dir" "$mark" "$who" "$@") || exit 1
  claimed_dir=$dir claimed_mark=$mark claimed_who=$who
  claimed_names=("$@")
  trap 'rm -rf -- "$claimed_tmp"' EXIT
  trap 'exit 130' INT TERM
}

commit_folder() {
  "$claimed_bin" commit "$claimed_fd" $$ "$claimed_dir" "$claimed_mark" "$claimed_who" "$claimed_tmp" \
    "${claimed_names[@]}" || exit 1
  trap - EXIT
}
