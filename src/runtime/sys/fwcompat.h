// The process title: a long-running process shows what it is doing in the
// process list by overwriting its own argument area.
#pragma once

// Called once at start-up with main's arguments, before any use of the
// environment that must survive: moves the environment strings to new memory
// so that the area the kernel gave us (argv[0] up to the end of the last
// environment string that lies right after it) may be overwritten.
void initsetproctitle(int argc, char** argv, char** envp);

// Shows "<program>: <text>" as the process's command line, the text formatted
// by printf rules.  Does nothing before initsetproctitle().
void setproctitle(const char* format, ...) __attribute__((format(printf, 1, 2)));
