#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

// Running other programs: the one way the box starts daemons, scripts and
// helpers. Every child starts with no signal blocked and with only
// descriptors 0, 1 and 2 of the box open.

// Set to 1 when the time limit of safe_exec_command's alarm has passed.
extern std::atomic<bool> scan_timeout;

// Runs `command` through /bin/sh -c and waits for it. Returns the raw wait
// status (0 when the shell exited with 0), -1 for a null command or a failed
// fork or wait.
int ExecCommand(const char* command);

// ExecCommand without a shell: runs argv[0] (searched in PATH) with the
// arguments of argv (ended by a null), each one word whatever it holds, and
// waits for it. The raw wait status, -1 when it cannot be run.
int ExecArgv(const char* const argv[]);

// Closes descriptors from 3 up to the soft descriptor limit (1024 when
// unlimited). Called in a freshly forked child.
int CloseAllFd();

// Starts `program` with the arguments text, a, b and value (char*, int, int,
// long long) without waiting. 0 after a successful fork, -1 otherwise.
int app_spawn(char* program, ...);
// The same, typed: the child's pid, -1 when the fork failed. The child is
// reaped when it ends, like every child started without waiting.
pid_t spawn_player_process(const char* program, const char* text, int a, int b, long long value);
// Starts the program `file` with argv (ended by a null) and the process
// environment, without a shell and without waiting; its standard output
// goes to standard error. The child's pid, -1 when the fork failed. The
// child is reaped when it ends.
pid_t spawn_reaped(const char* file, const char* const argv[]);
// Whether a child started without waiting still runs (one that has ended
// is reaped by the call).
bool spawned_child_running(pid_t pid);
// Sends a signal to a child started without waiting that has not been
// reaped (never to a pid that may have been reused): kill's result, -1
// when it is not such a child.
int signal_spawned_child(pid_t pid, int signo);

// Starts `path` with rows 0 .. count-2 of `rows` as its arguments.
void new_fork(const char* path, char (*rows)[128], int count);

// The pid of the first process of the running system (its /proc, never the
// box's root) whose program name (argv[0] after its last '/') is exactly
// `name`, -1 when none. Under a root only a process whose program file lies
// inside the root counts: the PC's own processes are never the box's.
int getProcIdByName(std::string name);
// The pids of every such process.
std::vector<int> getProcIdsByName(const std::string& name);
// Every such process: its pid, its program file (empty when it cannot be
// read), its owner (-1 when unknown) and its command line.
struct RunningProgram {
    int pid = 0;
    std::string file;
    long uid = -1;
    std::vector<std::string> argv;
};
std::vector<RunningProgram> running_programs(const std::string& name);

// Starts argv[0] (a path) with the arguments of argv and the process
// environment, without a shell and without waiting; its standard output
// goes to standard error. The child's pid, -1 when it cannot be started.
// The caller ends it with end_program, which also waits for it.
int start_program(const char* const argv[]);
void end_program(int pid);

// Runs a program (the line split at blanks, no shell) for at most `seconds`
// and returns what it wrote to standard output; a program still running at
// the limit is killed and what it wrote so far is returned.
std::string safe_exec_command(const std::string& command, int seconds);

// Runs argv[0] (searched in PATH) with the arguments of argv, without a
// shell, and hands each line it writes to standard output (at most 255
// characters; a longer line arrives in pieces) to on_line. Returns the wait
// status, -1 when it cannot be run.
int run_program_lines(const char* const argv[], const std::function<void(const char*)>& on_line);

// As run_program_lines, but on_line returns true to stop reading, and the
// reading ends after timeout_ms at the latest. The program is then given
// what is left of the time to end, and killed past it. The wait status, -1
// when it cannot be run or was killed.
int run_program_lines_for(const char* const argv[], const std::function<bool(const char*)>& on_line, int timeout_ms);

// SIGALRM handler of the timed command runner: marks the time-out.
void alarm_handler(int signo);

// True once safe_exec_command has taken SIGALRM for its time limit; until
// then SIGALRM asks the box to reboot and stop.
bool alarm_marks_timeout();

// Reaps the children started without waiting (app_spawn, new_fork) that have
// ended. Called when SIGCHLD arrives.
void reap_spawned_children();
