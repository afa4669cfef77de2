#include "pci_bus_fixture.h"
