#include "service/ktfs_service.h"

int main(int argc, char** argv) { return nb::KtfsProcessEntry(argc, argv); }
