"""The ``korvel`` command's subcommands, one thin module each over the package's API;
:mod:`korvel.cli` is the entry point that registers them."""
