"""What the boot tests, the demo and the benchmark share. None of it is part of the product."""
