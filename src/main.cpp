/*
 * Hands the collected command-line arguments to main_entry, whose result becomes the exit status.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return palvren::app::main_entry(palvren::app::collect_args(argc, argv)); }
