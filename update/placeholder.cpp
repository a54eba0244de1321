// update/ grows its upload, authentication and write rules here.
