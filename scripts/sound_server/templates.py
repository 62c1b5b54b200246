"""The servers' configurations, from the template files in templates/.

A template file holds sections: a line "[name]" starts section name, lines
starting with # are comments and left out, and ${key} is filled in with
string.Template, which fails on a key it is not given.
"""
import functools
import pathlib
import re
import string

DIRECTORY = pathlib.Path(__file__).resolve().parent / "templates"
_SECTION = re.compile(r"\[([a-z-]+)\]")


@functools.cache
def _sections(template: str) -> dict[str, str]:
    sections: dict[str, list[str]] = {}
    lines = None
    for line in (DIRECTORY / template).read_text().splitlines():
        header = _SECTION.fullmatch(line)
        if header:
            lines = sections.setdefault(header.group(1), [])
        elif lines is not None and not line.startswith("#"):
            lines.append(line)
    return {name: "\n".join(lines).strip("\n") for name, lines in sections.items()}


def render(template: str, section: str, /, **values) -> str:
    """Section SECTION of templates/TEMPLATE with VALUES filled in."""
    return string.Template(_sections(template)[section]).substitute(values)


def module(template: str, section: str, /, **values) -> str:
    """The module and its arguments of a section that loads one, as pactl
    load-module takes them."""
    line = render(template, section, **values)
    prefix = "load-module "
    if not line.startswith(prefix) or "\n" in line:
        raise ValueError(f"templates/{template} [{section}] is not one load-module line")
    return line[len(prefix):]
