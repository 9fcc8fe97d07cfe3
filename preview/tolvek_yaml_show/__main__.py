"""python -m tolvek_yaml_show"""

import sys

from .cli import main

sys.exit(main())
