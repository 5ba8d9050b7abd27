#include "program/run.hpp"

int main() { return tessaline::run(TESSALINE_SERVICE_URL); }
