# Stages of scripts/test and scripts/run-suite: each announced with the time since the
# command began (ZEZ_TEST_START), and at the end a table of each stage's wall time and the
# processor time of what it ran. Stages of child scripts and of background jobs land in the
# same table (ZEZ_STAGE_TABLE); the shell that began it prints it. Sourced, not run.

: "${ZEZ_TEST_START:=$(date +%s)}"
export ZEZ_TEST_START
if [ -z "${ZEZ_STAGE_TABLE:-}" ]; then
  ZEZ_STAGE_TABLE=$(mktemp)
  stage_table_owner=1
  trap stage_cleanup EXIT
fi
export ZEZ_STAGE_TABLE
stage_name=
stage_began=0
stage_cpu_began=0
stage_ticks=$(getconf CLK_TCK)

# Removes the table's file; a script that sets an EXIT trap of its own calls it there.
stage_cleanup() {
  [ -z "${stage_table_owner:-}" ] || rm -f "$ZEZ_STAGE_TABLE"
}

# The processor time of a shell's finished children and theirs, in clock ticks. The caller
# passes its BASHPID, not $$, so that a background subshell counts its own children (and the
# command substitution that calls this does not count its own).
stage_cpu() {
  local fields
  read -ra fields </proc/"$1"/stat
  echo $(( fields[15] + fields[16] ))
}

stage_close() {
  [ -n "$stage_name" ] || return 0
  local now cpu self=$BASHPID
  now=$(date +%s)
  cpu=$(( ($(stage_cpu "$self") - stage_cpu_began) / stage_ticks ))
  printf '%6d s %7d s  %s\n' $(( now - stage_began )) "$cpu" "$stage_name" >>"$ZEZ_STAGE_TABLE"
  stage_name=
}

stage() {
  stage_close
  stage_name=$*
  local self=$BASHPID
  stage_began=$(date +%s)
  stage_cpu_began=$(stage_cpu "$self")
  printf '\n== %s (%ds)\n' "$*" $(( stage_began - ZEZ_TEST_START ))
}

# Prints the table, in the shell that began it; the caller's last stage ends here.
stage_summary() {
  stage_close
  [ -n "${stage_table_owner:-}" ] || return 0
  printf '\n==   wall       cpu  stage\n'
  sed 's/^/== /' "$ZEZ_STAGE_TABLE"
  printf '== %6d s            in all\n' $(( $(date +%s) - ZEZ_TEST_START ))
}
