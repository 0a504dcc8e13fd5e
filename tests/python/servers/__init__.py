"""Real servers the outputs are tested against (Debian's packages, installed by
scripts/setup.sh), each started by the tests on loopback in a temporary directory and
stopped at the end: a module per server, with its pytest fixture."""
