# Helpers of the render farm tests, sourced by them.

farm_note() {
  echo "farm test: $*"
}

farm_fail() {
  echo "farm test FAILED: $*" >&2
  exit 1
}

# A scratch folder; kept for a look when the test fails.
farm_scratch() {  # name
  mktemp -d "${TMPDIR:-/tmp}/mosset-$1.XXXXXX"
}

farm_scratch_done() {  # folder status
  if [ "$2" -eq 0 ]; then
    rm -rf "$1"
  else
    echo "farm test: the files are left in $1" >&2
  fi
}

# Seconds since a `date +%s.%N` time, to a tenth.
farm_since() {
  python3 -c 'import sys, time; print(f"{time.time() - float(sys.argv[1]):.1f}")' "$1"
}

# The PNG files of two folders have the same names and the same bytes.
farm_same_frames() {  # expected-folder actual-folder
  local expected actual
  expected=$(cd "$1" && ls -- *.png)
  actual=$(cd "$2" && ls -- *.png 2>/dev/null || true)
  [ "$expected" = "$actual" ] || farm_fail "frames in '$2':
${actual:-none}
expected
$expected"
  local name
  for name in $expected; do
    cmp -s "$1/$name" "$2/$name" || farm_fail "'$2/$name' differs from the single-process render"
  done
}
