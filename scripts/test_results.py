#!/usr/bin/env python3
"""Reads the test results of a colcon test run for scripts/test.

  test_results.py package BUILD_BASE PKG   one line for a package: its counts
  test_results.py summary BUILD_BASE PKG.. the failing tests with their output, then the closing
                                           line "tests: N passed, N failed"; exit status 1 when a
                                           test failed or none ran

A test is a GoogleTest case, or a CTest test that is no GoogleTest program (it counts once).
The counts come from the JUnit files the tests wrote under BUILD_BASE/PKG/test_results. A CTest
test that failed without saying so in its JUnit file (it timed out, crashed before writing it,
or ended with a sanitizer's report after its cases passed) counts as one more failed test.
"""

import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

OUTPUT_LINES = 60  # of a test's output shown when its failing cases cannot be picked out
REPORT_LINES = 120  # of a sanitizer's report
SANITIZER_REPORT = re.compile(r'^==\d+==ERROR: |^WARNING: ThreadSanitizer|: runtime error: ')


def junit_files(build_base, pkg):
    return sorted(glob.glob(os.path.join(build_base, pkg, 'test_results', '**', '*.xml'),
                            recursive=True))


def ctest_failed(build_base, pkg):
    """Names of the CTest tests that failed in the last run."""
    names = []
    # colcon runs CTest as a dashboard client, which stamps the file's name with the date.
    for path in glob.glob(os.path.join(build_base, pkg, 'Testing', 'Temporary',
                                       'LastTestsFailed*.log')):
        with open(path, encoding='utf-8', errors='replace') as f:
            for line in f:
                line = line.strip()
                if ':' in line and line.split(':', 1)[1] not in names:
                    names.append(line.split(':', 1)[1])
    return names


def test_output_file(build_base, pkg, test):
    """The console output ament kept for a CTest test, or None."""
    for path in glob.glob(os.path.join(build_base, pkg, 'ament_cmake_*', test + '.txt')):
        return path
    return None


def ctest_output(log_path, test):
    """The lines CTest printed for `test` in the run's log (its "N: " lines), or ''."""
    try:
        with open(log_path, encoding='utf-8', errors='replace') as f:
            lines = f.read().splitlines()
    except OSError:
        return ''
    number = None
    start = re.compile(r'^\s*Start\s+(\d+): ' + re.escape(test) + '$')
    for line in lines:
        match = start.match(line)
        if match:
            number = match.group(1)  # the last run of the test in the log
    if number is None:
        return ''
    prefix = number + ': '
    end = re.compile(r'^\s*\d+/\d+ Test\s+#' + number + ': ')
    output, inside = [], False
    for line in lines:
        if start.match(line):
            inside, output = True, []
        elif inside and end.match(line):
            inside = False
        elif inside and line.startswith(prefix):
            output.append(line[len(prefix):])
    return '\n'.join(output)


class Package:
    def __init__(self, build_base, pkg):
        self.name = pkg
        self.total = self.failed = self.skipped = 0
        self.failures = []  # (test program, case or None, message)
        failed_programs = set()
        for path in junit_files(build_base, pkg):
            program = os.path.basename(path).split('.')[0]
            try:
                root = ET.parse(path).getroot()
            except ET.ParseError as e:
                self.total += 1
                self.failed += 1
                failed_programs.add(program)
                self.failures.append((program, None, 'unreadable test results {}: {}'.format(
                    path, e)))
                continue
            for case in root.iter('testcase'):
                self.total += 1
                problems = case.findall('failure') + case.findall('error')
                if problems:
                    self.failed += 1
                    failed_programs.add(program)
                    name = '{}.{}'.format(case.get('classname', ''), case.get('name', ''))
                    message = '\n'.join((p.get('message') or p.text or '').strip()
                                        for p in problems)
                    self.failures.append((program, name, message))
                elif case.find('skipped') is not None or case.get('status') == 'notrun':
                    self.skipped += 1
        programs = {os.path.basename(path).split('.')[0] for path in junit_files(build_base, pkg)}
        for test in ctest_failed(build_base, pkg):
            if test not in failed_programs:
                self.total += 1
                self.failed += 1
                self.failures.append((test, None, (
                    'the program failed after its cases passed (exit status or sanitizer report)'
                    if test in programs else
                    'the program left no results (time-out, crash or sanitizer report)')))

    @property
    def passed(self):
        return self.total - self.failed - self.skipped

    def counts(self):
        text = '{} passed, {} failed'.format(self.passed, self.failed)
        if self.skipped:
            text += ', {} skipped'.format(self.skipped)
        return text


def case_blocks(output, cases):
    """The lines GoogleTest printed for the named cases, from [ RUN ] to their end."""
    lines = output.splitlines()
    blocks = []
    for case in cases:
        start = None
        for i, line in enumerate(lines):
            if line.startswith('[ RUN      ] ' + case):
                start = i
            elif start is not None and line.startswith('[  FAILED  ] ' + case):
                blocks.append(lines[start:i + 1])
                start = None
                break
        if start is not None:  # the program ended inside the case
            blocks.append(lines[start:])
    return blocks


def print_failures(build_base, package):
    by_program = {}
    for program, case, message in package.failures:
        by_program.setdefault(program, []).append((case, message))
    for program, failures in sorted(by_program.items()):
        print('\n--- {} / {}'.format(package.name, program))
        cases = [case for case, _ in failures if case]
        for case, message in failures:
            print('FAILED {}: {}'.format(case or program, message.splitlines()[0] if message
                                         else ''))
        path = test_output_file(build_base, package.name, program)
        if path:
            with open(path, encoding='utf-8', errors='replace') as f:
                output = f.read()
        else:
            path = os.environ.get('TEST_LOG', '')
            output = ctest_output(path, program)
            if not output:
                continue
        blocks = case_blocks(output, cases) if cases else []
        lines = output.splitlines()
        report = next((i for i, line in enumerate(lines) if SANITIZER_REPORT.search(line)), None)
        if blocks:
            for block in blocks:
                print('\n'.join('    ' + line for line in block))
        elif report is not None:
            shown = lines[report:report + REPORT_LINES]
            print('    (the first sanitizer report in {})'.format(path))
            print('\n'.join('    ' + line for line in shown))
        else:
            tail = output.splitlines()[-OUTPUT_LINES:]
            print('    (last {} lines of {})'.format(len(tail), path))
            print('\n'.join('    ' + line for line in tail))


def main(argv):
    if len(argv) < 3 or argv[1] not in ('package', 'summary'):
        print(__doc__, file=sys.stderr)
        return 2
    build_base = argv[2]
    packages = [Package(build_base, pkg) for pkg in argv[3:]]
    if argv[1] == 'package':
        for package in packages:
            print(package.counts() if package.total else 'no tests')
        return 0

    for package in packages:
        if package.failures:
            print_failures(build_base, package)
    total = sum(p.total for p in packages)
    failed = sum(p.failed for p in packages)
    skipped = sum(p.skipped for p in packages)
    print('\nCounted: GoogleTest cases and other CTest tests of {} package(s){}.'.format(
        sum(1 for p in packages if p.total), ', {} skipped'.format(skipped) if skipped else ''))
    print('tests: {} passed, {} failed'.format(total - failed - skipped, failed))
    return 1 if failed or total == 0 else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
