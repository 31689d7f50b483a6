package lvxtest;

/**
 * What the platform gives a Java adapter of its own adapter object: its text properties. The
 * natives are registered by the test program, which reads the platform's adapter object.
 */
public final class AdapterProperties {
    private AdapterProperties() {}

    /** The text property id of the adapter object at address adapter; null when unset. */
    public static native String text(long adapter, int id);

    /** The handle the XML module handed out to the adapter. */
    public static String handle(long adapter) {
        return text(adapter, 330);
    }
}
