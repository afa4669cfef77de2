#!/usr/bin/env bash
# Race tests under valgrind's DRD thread checker: the alert driver's (cancel against release and
# cleanup, notifications against each other, requests against starts and stops), and the alert
# service's threads on the whole machine (its dispatcher, worker and pop-up thread against the
# platform's: the road of a slot fault to the box, device events, starts and stops). Builds the
# default preset first. Fails on any error DRD reports. Also the PnP thread releasing deleted
# nodes while the player reads the tree (a machine that keeps no records).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build build/default -j6 --target alertdriver_tests ferronote alertservice_tests ferrowatch sim_tests kernel_rules_tests \
  >/dev/null
# Valgrind keeps the default place of the object arena for itself; this one is free under it.
FERRO_TEST_OBJECT_BASE=0x21000000 valgrind --tool=drd --error-exitcode=1 --quiet \
  --suppressions=scripts/drd.supp \
  build/default/tests/alertdriver/alertdriver_tests --gtest_filter='RaceTest.*' --gtest_brief=1
FERRO_TEST_OBJECT_BASE=0x21000000 valgrind --tool=drd --error-exitcode=1 --quiet \
  --suppressions=scripts/drd.supp \
  build/default/tests/alertservice/alertservice_tests \
  --gtest_filter='*Road.*:*DeviceEventBranch.*:Life/StatusSequence.*' --gtest_brief=1
FERRO_TEST_OBJECT_BASE=0x21000000 valgrind --tool=drd --error-exitcode=1 --quiet \
  --suppressions=scripts/drd.supp \
  build/default/tests/kernel_rules/kernel_rules_tests --gtest_filter='ThreadedRequests.*' \
  --gtest_brief=1
valgrind --tool=drd --error-exitcode=1 --quiet --suppressions=scripts/drd.supp \
  build/default/tests/sim/sim_tests --gtest_filter='KernelRecords.*' --gtest_brief=1
