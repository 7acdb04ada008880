"""Errors that name the arguments they are about, in Python's words or the command line's.

An error about an argument is written once, as a template whose fields name arguments:
``"{block_size} must be at least 1, got {got}"``. A field with a format spec names a setting,
written as Python writes the value: ``"{model:'linear'}"``, ``"{overwrite:True}"``,
``"{covar:FILE}"``. Python callers read ``block_size``, ``model='linear'``; the command line
says the same with its flags (``--block-size``, ``--model linear``) by handing its own speller
to :meth:`ArgumentMixin.words`. Fields that are not arguments take the values given as
keywords, so user text never becomes part of a template.
"""

from __future__ import annotations

import string
from typing import Any, Callable, Optional

__all__ = [
    "ArgumentError",
    "ArgumentMemoryError",
    "ArgumentRuntimeError",
    "ArgumentTypeError",
    "InputError",
    "Speller",
    "named",
    "python_words",
]

#: Says an argument (setting None) or a setting of it (the value as Python text).
Speller = Callable[[str, Optional[str]], str]


_UNSET: Any = object()


def named(argument: str, value: Any = _UNSET) -> str:
    """Return the template field naming ``argument``, or its setting to ``value``."""
    if value is _UNSET:
        return "{" + argument + "}"
    text = repr(value)
    if "{" in text or "}" in text:
        raise AssertionError(f"{text} cannot be written in an error template")
    return "{" + argument + ":" + text + "}"


def python_words(argument: str, setting: str | None) -> str:
    """Say ``argument`` as a Python keyword: ``block_size``, or ``model='linear'``."""
    return argument if setting is None else f"{argument}={setting}"


class _Said:
    """A template field naming an argument: formats as the speller says it."""

    def __init__(self, argument: str, spell: Speller) -> None:
        self.argument = argument
        self.spell = spell

    def __format__(self, spec: str) -> str:
        return self.spell(self.argument, spec or None)


class InputError(ValueError):
    """An input file or option that cannot be used as given; the message says what to change."""


class ArgumentMixin:
    """The template, values and arguments of an error about arguments (see the module)."""

    template: str
    values: dict[str, Any]
    arguments: tuple[str, ...]

    def _setup(self, template: str, values: dict[str, Any]) -> str:
        self.template = template
        self.values = values
        fields = [f for _, f, _, _ in string.Formatter().parse(template) if f is not None]
        unknown = [f for f in fields if f == "" or f.isdigit()]
        if unknown:
            raise AssertionError(f"unnamed field in the error template {template!r}")
        self.arguments = tuple(dict.fromkeys(f for f in fields if f not in values))
        return self.words(python_words)

    @property
    def argument(self) -> str | None:
        """The (first) argument the error is about."""
        return self.arguments[0] if self.arguments else None

    def words(self, spell: Speller) -> str:
        """Return the message with each argument said by ``spell``."""
        said = {name: _Said(name, spell) for name in self.arguments}
        return self.template.format(**said, **self.values)

    def __reduce__(self) -> tuple[Any, ...]:  # the template, not the words, crosses processes
        return (_rebuild, (type(self), self.template, self.values))


def _rebuild(cls: type[ArgumentMixin], template: str, values: dict[str, Any]) -> Any:
    return cls(template, **values)  # type: ignore[call-arg]


class ArgumentError(ArgumentMixin, InputError):
    """An :class:`InputError` about one or more arguments (attribute ``argument``)."""

    def __init__(self, template: str, **values: Any) -> None:
        InputError.__init__(self, self._setup(template, values))


class ArgumentTypeError(ArgumentMixin, TypeError):
    """A :class:`TypeError` about an argument (attribute ``argument``)."""

    def __init__(self, template: str, **values: Any) -> None:
        TypeError.__init__(self, self._setup(template, values))


class ArgumentMemoryError(ArgumentMixin, MemoryError):
    """Out of memory, with advice naming the arguments that would help."""

    def __init__(self, template: str, **values: Any) -> None:
        MemoryError.__init__(self, self._setup(template, values))


class ArgumentRuntimeError(ArgumentMixin, RuntimeError):
    """A run failure, with advice naming the arguments that would help."""

    def __init__(self, template: str, **values: Any) -> None:
        RuntimeError.__init__(self, self._setup(template, values))
