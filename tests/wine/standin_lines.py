"""The stand-in's run of service_without_driver.yaml (its JSON report) as the lines that
service_control prints under Wine and the service's event texts, for scripts/wine-service.sh."""
import json
import sys

NAMES = {4: "interrogate", 200: "control 200", 1: "stop"}


def status_line(what, status):
    return f"{what}: {status['state']} accepts {status['controls_accepted']} exit_code {status['exit_code']}"


def main(report_path):
    report = json.load(open(report_path))
    statuses = [s for s in report["service_status"] if s["service"] == "FERROSVC"]
    boot = [s for s in statuses if s["step"] == 0]
    lines = ["start: 0", status_line("started", boot[-1])]
    for result in report["control_results"]:
        lines.append(f"{NAMES.get(result['control'], result['control'])}: {result['result']}")
    lines.append(status_line("stopped", statuses[-1]))
    for line in lines:
        print("control", line)
    for event in report["application_log"]:
        for text in event["strings"]:
            print("event", text)


if __name__ == "__main__":
    main(sys.argv[1])
