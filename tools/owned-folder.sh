# Folders a script is given to write into (sourced by the scripts). A script
# writes only into a folder that does not exist yet, is empty, or holds the
# script's mark: a file it left there that lists what it made. Any other
# folder is the user's and is refused untouched. In a marked folder, only the
# files and folders the mark lists are removed; whatever else came in since
# stays.
#
#   claim_folder DIR MARK WHO
#     (DIR relative to the current folder) refuses (status 1, the reason on standard error) a DIR that is not a
#     folder or a folder that holds files but not MARK; else makes DIR,
#     removes what MARK lists, and, when the script exits, writes MARK again
#     with what the script made in DIR. WHO names the script in messages.

# Entries of folder $1, one name a line (names with a line break left out).
folder_entries() {
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | LC_ALL=C sort
}

claim_folder() {
  local dir=$1 mark=$2 who=$3
  # Absolute: the script may change folder before its end writes the mark.
  case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
  if [ -e "$dir" ] || [ -L "$dir" ]; then
    if [ ! -d "$dir" ]; then
      echo "$who: $dir is not a folder" >&2
      exit 1
    fi
    if [ ! -f "$dir/$mark" ] && [ -n "$(folder_entries "$dir")" ]; then
      echo "$who: the folder $dir holds files that $who did not make (it has no $mark); nothing in it was" \
           "changed: name a new or an empty folder" >&2
      exit 1
    fi
  fi
  mkdir -p "$dir"
  if [ -f "$dir/$mark" ]; then
    local name
    while IFS= read -r name; do
      case $name in
        '' | . | .. | */* | "$mark") continue ;;
      esac
      rm -rf -- "${dir:?}/$name"
    done < <(tail -n +2 "$dir/$mark")
  fi
  claimed_dir=$dir claimed_mark=$mark claimed_who=$who
  claimed_before=$(folder_entries "$dir")
  write_folder_mark
  trap write_folder_mark EXIT
  trap 'exit 130' INT TERM
}

# The mark: a line saying what made the folder, then what the script made
# (the entries now that were not there when it began).
write_folder_mark() {
  local tmp="$claimed_dir/$claimed_mark.tmp"
  {
    echo "made by $claimed_who; it clears the names below (what it made) when run on this folder again"
    LC_ALL=C comm -13 <(echo "$claimed_before") <(folder_entries "$claimed_dir") |
      grep -vxF -e "$claimed_mark" -e "$claimed_mark.tmp" || true
  } >"$tmp" && mv -f "$tmp" "$claimed_dir/$claimed_mark"
}
