package lvxtest;

import com.orvane.veltrane.cvl.extDataHandler.CvlInputAdapter;
import com.orvane.veltrane.cvl.extDataHandler.jni.CoreEngineHandler;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * A Java adapter that pushes a scripted document through the natives when the module asks it to
 * traverse its input. Script items: "S" start of document, "E" end of document, "<name" or
 * "<name uri" start of element, ">name" end of element, "c:text" character data of the text's
 * length, "cN:text" the same with the length N, "!" throw, "&" followed by an item: that item
 * pushed from a thread of its own, which the traversal waits for.
 */
public final class TestInputAdapter implements CvlInputAdapter {
    private final long adapter;
    private final String[] script;
    private final List<Integer> answers = new ArrayList<>();
    private int traversals;

    public TestInputAdapter(long adapter, String[] script) {
        this.adapter = adapter;
        this.script = script.clone();
    }

    /** Binds this adapter's card to it with the handle the module handed out. */
    public int bind() {
        return CoreEngineHandler.initiateInputTraversal(AdapterProperties.handle(adapter), this);
    }

    @Override
    public void traverseInput() {
        traversals++;
        String handle = AdapterProperties.handle(adapter);
        for (String item : script) answers.add(push(handle, item));
    }

    private static int push(String handle, String item) {
        String rest = item.substring(1);
        switch (item.charAt(0)) {
            case 'S':
                return CoreEngineHandler.startDocument(handle);
            case 'E':
                CoreEngineHandler.endDocument(handle);
                return 0;
            case '<': {
                String[] p = rest.split(" ", 2);
                return CoreEngineHandler.startElement(handle, p[0], p.length > 1 ? p[1] : "");
            }
            case '>': {
                String[] p = rest.split(" ", 2);
                return CoreEngineHandler.endElement(handle, p[0], p.length > 1 ? p[1] : "");
            }
            case 'c': {
                int colon = item.indexOf(':');
                String text = item.substring(colon + 1);
                int length = colon == 1 ? text.length() : Integer.parseInt(item.substring(1, colon));
                return CoreEngineHandler.docCharacters(handle, text, length);
            }
            case '!':
                throw new IllegalStateException("the test adapter fails here on purpose");
            case '&': {
                int[] answer = {1};
                Thread worker = new Thread(() -> answer[0] = push(handle, rest));
                worker.start();
                while (true) {
                    try {
                        worker.join();
                        return answer[0];
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
            }
            default:
                throw new IllegalArgumentException(item);
        }
    }

    /** The natives' answers so far, as "[0, 0, -1]". */
    public String answers() {
        return answers.toString();
    }

    public int traversals() {
        return traversals;
    }

    /** The answers of every native given handle: two bindings, four events (and an end of document). */
    public static String answersFor(String handle) {
        int[] r = {
            CoreEngineHandler.initiateInputTraversal(handle, null),
            CoreEngineHandler.initiateOutputTraversal(handle, null),
            CoreEngineHandler.startDocument(handle),
            CoreEngineHandler.startElement(handle, "a", ""),
            CoreEngineHandler.docCharacters(handle, "x", 1),
            CoreEngineHandler.endElement(handle, "a", ""),
        };
        CoreEngineHandler.endDocument(handle);
        return Arrays.toString(r);
    }
}
