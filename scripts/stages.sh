# Stages of scripts/test and scripts/run-suite: each announced with the time since the
# command began (ZEZ_TEST_START), and at the end a table of each stage's wall time and the
# processor time of what it ran. Sourced, not run.

: "${ZEZ_TEST_START:=$(date +%s)}"
export ZEZ_TEST_START
stage_table=()
stage_name=
stage_began=0
stage_cpu_began=0
stage_ticks=$(getconf CLK_TCK)

# The processor time of this shell's finished children and theirs, in clock ticks.
stage_cpu() {
  local fields
  read -ra fields </proc/$$/stat
  echo $(( fields[15] + fields[16] ))
}

stage_close() {
  [ -n "$stage_name" ] || return 0
  local now cpu
  now=$(date +%s)
  cpu=$(( ($(stage_cpu) - stage_cpu_began) / stage_ticks ))
  stage_table+=("$(printf '%6d s %7d s  %s' $(( now - stage_began )) "$cpu" "$stage_name")")
  stage_name=
}

stage() {
  stage_close
  stage_name=$*
  stage_began=$(date +%s)
  stage_cpu_began=$(stage_cpu)
  printf '\n== %s (%ds)\n' "$*" $(( stage_began - ZEZ_TEST_START ))
}

# Prints the table; the caller's last stage ends here.
stage_summary() {
  stage_close
  printf '\n==   wall       cpu  stage\n'
  printf '== %s\n' "${stage_table[@]}"
}
