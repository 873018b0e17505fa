"""zarvikpy: the compiled modeling layer."""
