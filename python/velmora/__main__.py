"""Command line: ``python -m velmora demo [--rounds N]``, ``python -m velmora bench [--json] [--list]``
and ``python -m velmora --version``."""

from __future__ import annotations

import argparse


def main(argv: list[str] | None = None) -> int:
    from velmora import __version__

    parser = argparse.ArgumentParser(prog="python -m velmora", description=__doc__)
    parser.add_argument("--version", action="version", version=f"velmora {__version__}")
    commands = parser.add_subparsers(dest="command", required=True)
    demo = commands.add_parser("demo", help="a short tour of the pool, each step beside the standard library's way")
    demo.add_argument("--rounds", type=int, help="timed runs of each side of a step (default 5)")
    bench = commands.add_parser("bench", help="benchmarks beside ThreadPoolExecutor, InterpreterPoolExecutor, "
                                              "asyncio and uvloop")
    bench.add_argument("--json", action="store_true", help="print the results as JSON")
    bench.add_argument("--rounds", type=int, default=5, help="timed rounds per runner (default 5)")
    bench.add_argument("--only", action="append", default=[], metavar="TEXT",
                       help="run only the cases whose name contains TEXT (repeatable)")
    bench.add_argument("--list", action="store_true", help="list the cases (those --only selects) and exit")
    args = parser.parse_args(argv)

    if args.rounds is not None and args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.command == "demo":
        from velmora import _demo

        return _demo.main() if args.rounds is None else _demo.main(rounds=args.rounds)
    from velmora._bench import harness

    if args.list:
        return harness.list_cases(args.only)
    return harness.run(args.rounds, args.only, as_json=args.json)


if __name__ == "__main__":
    raise SystemExit(main())
