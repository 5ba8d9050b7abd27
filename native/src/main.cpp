#include "program/run.hpp"

int main(int argc, char** argv) { return tessaline::run(TESSALINE_SERVICE_URL, {argv, argv + argc}); }
