"""How a run ends, when it does not release."""


class Refused(Exception):
    """What the run was given will not do; nothing was built or touched."""


class Failed(Exception):
    """The run could not make the release; the previous one is as it was."""


class Interrupted(BaseException):
    """SIGTERM: ends the run as SIGINT does, through its clean-up."""
