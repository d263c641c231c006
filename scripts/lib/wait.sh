# Sourced, not run.
#
# wait_for_drop FILE TEST SECONDS PID  waits until `test TEST FILE` holds
# (the demo writes FILE once its drop is listed), for at most SECONDS, and
# gives up at once when process PID has ended. Non-zero, with a message,
# when the drop did not come.
wait_for_drop() {
  local file=$1 test=$2 seconds=$3 pid=$4
  for _ in $(seq $((seconds * 10))); do
    test "$test" "$file" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early" >&2; return 1; }
    sleep 0.1
  done
  test "$test" "$file" && return 0
  echo "no drop within $seconds s" >&2
  return 1
}
