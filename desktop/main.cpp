// The desktop shell's program entry.
#include "desktop/gtk/shell.h"

int main(int argc, char** argv) { return orv::desktop::gtk::Run(argc, argv); }
