"""The end the tree's checks share: every problem on a line of its own, then a count or "ok"."""


def report(problems, what_broke, what_holds):
    """Prints the problems and `what_broke` with their count, or `what_holds`; the exit status."""
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} {what_broke}")
        return 1
    print(what_holds)
    return 0
