#include "app/run.h"

int main(int argc, char** argv) { return app_lib::run(argc, argv); }
