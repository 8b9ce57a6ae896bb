#!/bin/sh
# Writes qvamctl's bash completion from its --help: the commands of its list (the command table,
# whose requests come from the command catalogue), the options, and the commands that take
# --name (their usage says so).
#   completion_from_help.sh QVAMCTL OUT
set -eu
qvamctl=$1
out=$2
help=$("$qvamctl" --help)
commands=$(printf '%s\n' "$help" | sed -n '/^Commands:$/,/^$/p' |
  sed -n 's/^  \([A-Za-z_.][A-Za-z_.]*\).*/\1/p' | tr '\n' ' ')
options=$(printf '%s\n' "$help" | sed -n '/^Options:$/,/^$/p' |
  sed -n 's/^  \(--[a-z-]*\).*/\1/p' | tr '\n' ' ')
valued=$(printf '%s\n' "$help" | sed -n '/^Options:$/,/^$/p' |
  sed -n 's/^  \(--[a-z-]*\) [A-Z].*/\1/p' | tr '\n' '|')
named=""
for command in $commands; do
  "$qvamctl" "$command" --help | head -n 1 | grep -q -- '--name' && named="$named$command|"
done
[ -n "$commands" ] && [ -n "$options" ] && [ -n "$valued" ] && [ -n "$named" ] || {
  echo "completion_from_help.sh: no commands or options in $qvamctl --help" >&2
  exit 1
}
cat >"$out" <<SCRIPT
# bash completion for qvamctl, made from qvamctl --help when qvsp was built.
_qvamctl() {
  local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]}
  local commands="$commands"
  local options="$options"
  local command="" i
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case \${COMP_WORDS[i]} in
      ${valued%|}) ((i++)) ;;
      -*) ;;
      *) [ -z "\$command" ] && command=\${COMP_WORDS[i]} ;;
    esac
  done
  case \$prev in
    --mode) COMPREPLY=(\$(compgen -W "0 1 2" -- "\$cur")); return ;;
    ${valued%|}) return ;;
  esac
  if [[ \$cur == -* ]]; then
    case \$command in
      ${named%|}) ;;
      *) options=\${options/--name /} ;;
    esac
    COMPREPLY=(\$(compgen -W "\$options" -- "\$cur"))
  elif [ -z "\$command" ]; then
    COMPREPLY=(\$(compgen -W "\$commands" -- "\$cur"))
  else
    COMPREPLY=(\$(compgen -f -- "\$cur"))
  fi
}
complete -o filenames -F _qvamctl qvamctl
SCRIPT
