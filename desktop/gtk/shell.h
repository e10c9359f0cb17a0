// The desktop shell's window layer on GTK 3 and WebKitGTK: the main window,
// the `orv-app` scheme serving the embedded web interface, the page bridge
// to the command table, navigation kept on the app's origin, the node child
// started at launch and stopped on every way out (window closed, SIGTERM,
// SIGINT, SIGHUP, the page's process ending).
//
// Threads: GTK and WebKit are used on the main thread only; commands that
// touch the node supervisor run on the shell's worker pool and post their
// replies back to the main thread.
#pragma once

namespace orv::desktop::gtk {

// The program's entry: parses the command line, runs the window event loop
// until the application ends, and returns the exit status.
//
// Options (for tests and CI only):
//   --smoke-test=<png>   once the page has loaded, runs a command round trip
//                        page -> shell -> node, writes the window's picture
//                        to <png> and prints "smoke: ok <json>" (or
//                        "smoke: failed <text>") on standard output
//   --smoke-exit=close   then closes the main window (default: keep running)
//   --smoke-preview=<base>  after the smoke run, the preview drill against a
//                        test server at <base>: prints "smoke: preview-open",
//                        "smoke: preview-loaded", "smoke: preview-clicked",
//                        "smoke: preview-done" and "smoke: preview-refused"
//                        lines with JSON records
int Run(int argc, char** argv);

}  // namespace orv::desktop::gtk
