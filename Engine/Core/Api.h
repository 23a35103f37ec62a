#pragma once
// What the shell's two libraries export. They build with hidden visibility, so a declaration is
// part of their ABI only when it carries one of these:
//   HOTSHELL_API        the public surface: what the installed headers declare for game code
//   HOTSHELL_TOOLS_API  what only the host, the packer and the shell's own tests, benchmarks and
//                       fuzzers reach, declared in headers that are never installed
// A class carries the macro once and its members follow it.
#define HOTSHELL_API __attribute__((visibility("default")))
#define HOTSHELL_TOOLS_API __attribute__((visibility("default")))
