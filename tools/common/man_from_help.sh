#!/bin/sh
# Writes a manual page (man(7) macros) made from a tool's --help, so that the page says what the
# program says of itself.
#   man_from_help.sh PROGRAM "SUMMARY" OUT
# The help's shape (tool_options.h): "usage:" lines, paragraphs, "Options:" with the help of each
# option from column 25, "Exit status: ..." and lists under a heading such as "Commands:".
set -eu
program=$1
summary=$2
out=$3
name=$(basename "$program")
version=$("$program" --version | sed 's/.* //')
"$program" --help | awk -v name="$name" -v summary="$summary" -v version="$version" '
function esc(s) {
  gsub(/\\/, "\\e", s)
  if (s ~ /^[.'"'"']/) s = "\\&" s
  return s
}
function opt(s) { gsub(/-/, "\\-", s); return s }
function flush_par() {
  if (par != "") { print (pre ? ".nf\n" par ".fi" : ".PP\n" par); par = ""; pre = 0 }
}
function heading(s) { flush_par(); print ".SH " s }
BEGIN {
  print ".TH " toupper(name) " 1 \"\" \"qvsp " version "\" \"User Commands\""
  print ".SH NAME"
  print opt(name) " \\- " esc(summary)
  section = "synopsis"
}
section == "synopsis" && /^usage: / {
  print ".SH SYNOPSIS"
  sub(/^usage: /, "")
}
section == "synopsis" {
  if ($0 == "") { section = "text"; heading("DESCRIPTION"); next }
  line = $0
  sub(/^ +/, "", line)
  if (line ~ ("^" name " ")) {
    if (started) print ".br"
    started = 1
    sub(("^" name " "), "", line)
    print "\\fB" opt(name) "\\fR " opt(esc(line))
  } else {
    print opt(esc(line))
  }
  next
}
/^Options:$/ { heading("OPTIONS"); section = "options"; next }
/^Exit status: / { heading("EXIT STATUS"); section = "text" }
/^[A-Z][A-Za-z ]*:$/ {
  s = toupper(substr($0, 1, length($0) - 1))
  heading(s); section = "list"; next
}
$0 == "" { flush_par(); if (section == "options") section = "after"; next }
section == "after" { heading("NOTES"); section = "text" }
section == "options" {
  if ($0 ~ /^  --/) {
    head = substr($0, 3, 22); rest = substr($0, 25)
    sub(/ +$/, "", head)
    split(head, parts, " ")
    print ".TP"
    print "\\fB" opt(parts[1]) "\\fR" (parts[2] != "" ? " \\fI" opt(esc(parts[2])) "\\fR" : "")
    if (rest != "") print esc(rest)
  } else {
    line = $0; sub(/^ +/, "", line); print esc(line)
  }
  next
}
section == "list" {
  if ($0 ~ /^  ? ?[^ ]/ && $0 !~ /^     /) {
    line = $0; sub(/^ +/, "", line)
    split(line, parts, /   */)
    head = parts[1]; rest = substr(line, length(head) + 1); sub(/^ +/, "", rest)
    print ".TP"
    print "\\fB" opt(esc(head)) "\\fR"
    if (rest != "") print esc(rest)
  } else if ($0 ~ /^ /) {
    line = $0; sub(/^ +/, "", line); print esc(line)
  } else {
    flush_par(); print ".PP"; print esc($0)
  }
  next
}
{
  if ($0 ~ /^ /) pre = 1
  par = par esc($0) "\n"
}
END { flush_par() }
' >"$out"
