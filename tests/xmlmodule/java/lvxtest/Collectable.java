package lvxtest;

import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;

/** Watches objects weakly, to see whether anything still holds them. */
public final class Collectable {
    private static final List<WeakReference<Object>> watched = new ArrayList<>();

    private Collectable() {}

    /** Starts watching object; the number to ask about it by. */
    public static int watch(Object object) {
        watched.add(new WeakReference<>(object));
        return watched.size() - 1;
    }

    /** Whether the object has been collected, after collections for up to about ten seconds. */
    public static boolean collected(int number) throws InterruptedException {
        WeakReference<Object> ref = watched.get(number);
        for (int i = 0; i < 200 && ref.get() != null; i++) {
            System.gc();
            Thread.sleep(50);
        }
        return ref.get() == null;
    }
}
