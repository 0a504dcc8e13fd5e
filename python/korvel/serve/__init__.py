"""``korvel serve``: one fleet, one config file, many outputs. :mod:`.config` reads and
checks the config file; :mod:`.key_lines` finds where each key stands in its text;
:mod:`.summary` says what a config would run."""
